// <winsock2.h> before <windows.h>, and <windows.h> before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/console_events.h"
#include "platform/signals.h"

namespace kavro::platform {

namespace {

// Windows ends a process soon after its handler returns from a close,
// log-off or shut-down event. Holding the handler gives the shutdown steps
// (log shipper grace, clean MQTT disconnect) their time; the OS's own limit
// ends the wait earlier when it must, and this bound ends it otherwise.
constexpr DWORD kTerminateHoldMs = 20'000;

struct Registry {
  std::mutex mu;
  std::vector<ContextPtr*> live;  // the contexts of the watches not yet released
};

Registry& registry() {
  static Registry r;
  return r;
}

BOOL WINAPI onConsoleEvent(DWORD ctrlType) {
  if (!win::deliverConsoleEvent(ctrlType)) return FALSE;
  if (win::isTerminateEvent(ctrlType)) Sleep(kTerminateHoldMs);
  return TRUE;
}

}  // namespace

namespace win {

bool isInterruptEvent(unsigned long t) { return t == kCtrlC || t == kCtrlBreak; }
bool isTerminateEvent(unsigned long t) {
  return t == kCtrlClose || t == kCtrlLogoff || t == kCtrlShutdown;
}

bool deliverConsoleEvent(unsigned long ctrlType) {
  if (!isInterruptEvent(ctrlType) && !isTerminateEvent(ctrlType)) return false;
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  if (r.live.empty()) return false;
  for (ContextPtr* ctx : r.live) (*ctx)->cancel();
  return true;
}

}  // namespace win

struct SignalWatch::Impl {
  ContextPtr ctx;
  bool live = false;
};

SignalWatch::SignalWatch(ContextPtr ctx) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = std::move(ctx);
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  // One handler for all watches: installed with the first, removed with the last.
  if (r.live.empty()) SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  r.live.push_back(&impl_->ctx);
  impl_->live = true;
}

SignalWatch::~SignalWatch() { release(); }

void SignalWatch::release() {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  if (!impl_->live) return;
  impl_->live = false;
  std::erase(r.live, &impl_->ctx);
  if (r.live.empty()) SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

}  // namespace kavro::platform
