#include "agent/watchdog.h"

#include <algorithm>

#include "core/log.h"

namespace kavro::agent {

Watchdog::Watchdog(WatchdogOptions opts, const publish::MetricPublisher& pub,
                   const CycleClock& cycles)
    : opts_(std::move(opts)), pub_(pub), cycles_(cycles) {}

Watchdog::~Watchdog() { stop(); }

void Watchdog::start() {
  loopStart_ = SteadyClock::now();
  if (opts_.target.socket.empty() && !opts_.onStuck) return;
  lastStatus_ = currentStatus(loopStart_);
  notify("READY=1\nSTATUS=" + lastStatus_);
  if (opts_.target.watchdog.count() > 0) notify("WATCHDOG=1");
  thread_ = std::thread([this] { run(); });
}

void Watchdog::stop() {
  {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
  notify("STOPPING=1\nSTATUS=stopping");
}

void Watchdog::notify(std::string_view message) {
  if (opts_.target.socket.empty()) return;
  if (auto st = platform::notify::send(opts_.target.socket, message); !st && !notifyFailed_) {
    // Once: a manager that went away would otherwise fill the log.
    notifyFailed_ = true;
    log::line("agent: " + st.error().message());
  }
}

std::string Watchdog::currentStatus(SteadyClock::time_point now) {
  const publish::PublisherHealth h = pub_.health();
  if (h.connected) everConnected_ = true;
  if (wasConnected_ && !h.connected) lostAt_ = now;
  wasConnected_ = h.connected;
  StatusFacts f;
  f.dryRun = opts_.dryRun;
  f.broker = opts_.broker;
  f.everConnected = everConnected_;
  f.connected = h.connected;
  f.awayFor = std::chrono::duration_cast<std::chrono::seconds>(now - lostAt_);
  f.waiting = h.waitingMessages;
  f.store = opts_.store;
  f.provisioning = opts_.provisioning && opts_.provisioning();
  return statusLine(f);
}

void Watchdog::run() {
  using std::chrono::duration_cast;
  const auto watchdog = opts_.target.watchdog;
  const auto pingEvery = duration_cast<SteadyClock::duration>(watchdog / 2);
  auto nextPing = SteadyClock::now() + pingEvery;
  auto nextLook = SteadyClock::now() + opts_.tick;
  bool stuck = false;
  std::unique_lock lk(mu_);
  while (!stopping_) {
    const auto wake = watchdog.count() > 0 ? std::min(nextPing, nextLook) : nextLook;
    if (cv_.wait_until(lk, wake, [this] { return stopping_; })) break;
    lk.unlock();
    const auto now = SteadyClock::now();
    const auto reason =
        stuckReason(now, loopStart_, cycles_.lastStart(), pub_.health().workerBeat, opts_.interval);
    if (reason && !stuck) {
      stuck = true;
      if (opts_.onStuck) {
        opts_.onStuck(*reason);
      } else {
        log::line("agent: stuck: " + *reason + "; the service manager's watchdog is no longer fed");
        notify("STATUS=stuck: " + *reason);
        lastStatus_.clear();
      }
    } else if (!reason && stuck) {
      stuck = false;
      log::line("agent: making progress again");
    }
    if (now >= nextLook) {
      nextLook = now + opts_.tick;
      if (!stuck) {
        if (std::string s = currentStatus(now); s != lastStatus_) {
          lastStatus_ = std::move(s);
          notify("STATUS=" + lastStatus_);
        }
      }
    }
    if (watchdog.count() > 0 && now >= nextPing) {
      // Kept on its own schedule, so a late wake-up does not push every
      // later ping back.
      nextPing = std::max(nextPing + pingEvery, now + pingEvery / 4);
      if (!stuck) notify("WATCHDOG=1");
    }
    lk.lock();
  }
}

}  // namespace kavro::agent
