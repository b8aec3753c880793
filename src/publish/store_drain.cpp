#include "publish/store_drain.h"

#include <fmt/format.h>

#include "core/log.h"

namespace kavro::publish {

StoreDrain::StoreDrain(store::OfflineStore& store, mqtt::async_client& client)
    : store_(store), client_(client), thread_([this] { run(); }) {}

StoreDrain::~StoreDrain() { stop(std::chrono::milliseconds(0)); }

void StoreDrain::connected() {
  {
    std::lock_guard lk(mu_);
    up_ = true;
    fresh_ = true;
  }
  cv_.notify_all();
}

void StoreDrain::disconnected() {
  std::lock_guard lk(mu_);
  up_ = false;
}

void StoreDrain::wake() {
  {
    std::lock_guard lk(mu_);
    wanted_ = true;
  }
  cv_.notify_all();
}

void StoreDrain::stop(std::chrono::milliseconds settle) {
  bool up;
  {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) return;
    up = up_;
  }
  // A clean stop leaves nothing to be sent twice at the next start when the
  // broker acknowledges in time.
  const auto until = std::chrono::steady_clock::now() + settle;
  while (up && store_.inFlight() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    up_ = false;
  }
  cv_.notify_all();
  thread_.join();
  store_.persistAck();
  reportDropped();
}

void StoreDrain::run() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    // The timeout also retries a hand-over the client refused.
    cv_.wait_for(lk, std::chrono::seconds(1),
                 [this] { return stopping_ || (up_ && (fresh_ || wanted_)); });
    if (stopping_) break;
    if (!up_) continue;
    const bool fresh = std::exchange(fresh_, false);
    wanted_ = false;
    lk.unlock();
    if (fresh) newConnection();
    pump();
    lk.lock();
  }
}

void StoreDrain::newConnection() {
  // A clean session forgets what was sent and not acknowledged.
  if (const size_t again = store_.rewind(); again > 0) {
    log::line(fmt::format("mqtt: {} messages under way when the connection was lost are sent again",
                          again));
  }
  reportDropped();
}

// Once per outage (at the next connection) and at a stop: the count of a
// whole outage in one line, not a line per message dropped.
void StoreDrain::reportDropped() {
  if (const uint64_t dropped = store_.takeDropped(); dropped > 0) {
    log::line(fmt::format(
        "store: offline store full: {} oldest messages dropped while the broker was away",
        dropped));
  }
}

void StoreDrain::pump() {
  // Recorded before more is handed out, so a crash sends again at most one
  // window.
  store_.persistAck();
  const size_t busy = store_.inFlight();
  if (busy > kDrainWindow / 2) return;
  for (auto& m : store_.take(kDrainWindow - busy)) {
    try {
      client_.publish(mqtt::make_message(m.topic, m.payload, 1, false),
                      reinterpret_cast<void*>(static_cast<uintptr_t>(m.seq)), *this);
    } catch (const mqtt::exception&) {
      // Refused now (the connection went meanwhile): the window is handed
      // over again in order, after the next connection or the next retry.
      store_.rewind();
      return;
    }
  }
}

void StoreDrain::on_success(const mqtt::token& tok) {
  store_.ack(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tok.get_user_context())));
  if (store_.inFlight() <= kDrainWindow / 2) wake();
}

// A message lost with its connection is handed over again after the next
// one (see connected), so a failure needs nothing here.
void StoreDrain::on_failure(const mqtt::token&) {}

}  // namespace kavro::publish
