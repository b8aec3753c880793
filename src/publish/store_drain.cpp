#include "publish/store_drain.h"

#include <fmt/format.h>

#include <optional>

#include "core/log.h"

namespace kavro::publish {

StoreDrain::StoreDrain(store::OfflineStore& store, MessageSink& client, Done done)
    : store_(store), client_(client), done_(std::move(done)) {
  for (Tag& t : tags_) t.drain = this;
  thread_ = std::thread([this] { run(); });
}

StoreDrain::~StoreDrain() { stop(std::chrono::milliseconds(0)); }

void StoreDrain::connected() {
  {
    // From here on the previous connection's outcomes count for nothing.
    std::lock_guard lk(tokensMu_);
    ++connection_;
    tags_[connection_ % tags_.size()].connection.store(connection_);
    sequences_.clear();
    early_.clear();
  }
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
  for (const store::GivenUp& g : store_.takeGivenUp()) {
    givenUp_.fetch_add(1);
    log::line(fmt::format(
        "publish {} failed: the connection was lost twice before the broker acknowledged it; "
        "given up ({} bytes)",
        g.topic, g.bytes));
    if (done_) done_(g.seq, false);
  }
  reportDropped();
}

// Once per outage (at the next connection) and at a stop: the count of a
// whole outage in one line, not a line per message dropped.
void StoreDrain::reportDropped() {
  if (const uint64_t dropped = store_.takeDropped(); dropped > 0) {
    dropped_.fetch_add(dropped);
    log::line(fmt::format(
        "store: offline store full: {} oldest messages dropped while the broker was away",
        dropped));
  }
}

void StoreDrain::pump() {
  for (;;) {
    uint64_t connection;
    {
      // A long backlog goes window by window; a stop or a loss ends it.
      std::lock_guard lk(mu_);
      if (stopping_ || !up_) return;
    }
    {
      std::lock_guard lk(tokensMu_);
      connection = connection_;
    }
    Tag& tag = tags_[connection % tags_.size()];
    // Recorded before more is handed out, so a crash sends again at most
    // one window.
    store_.persistAck();
    if (store_.inFlight() > kDrainWindow / 2) {
      // The acknowledgement that takes the window below half wakes the
      // thread; one that came before the flag was set is seen here.
      windowFull_.store(true);
      if (store_.inFlight() > kDrainWindow / 2) return;
      windowFull_.store(false);
    }
    // Empty also while a message that goes alone waits for its outcome
    // (the store's rule); its acknowledgement wakes the thread.
    auto batch = store_.take(kDrainWindow - store_.inFlight());
    if (batch.empty()) return;
    for (size_t i = 0; i < batch.size(); ++i) {
      const store::Message& m = batch[i];
      int token = 0;
      if (auto st = client_.publish(m.topic, m.payload, 1, false, &tag, &token); !st) {
        if (client_.refusedForGood(st.error())) {
          // No connection would take it; what follows goes on.
          givenUp_.fetch_add(1);
          log::line(fmt::format("publish {} failed: {}; given up ({} bytes)", m.topic,
                                st.error().message(), m.topic.size() + m.payload.size()));
          store_.giveUp(m.seq);
          if (done_) done_(m.seq, false);
          continue;
        }
        // Refused now (the connection went meanwhile): the window is handed
        // over again in order, after the next connection or the next retry.
        store_.rewind(false);
        return;
      }
      std::optional<bool> outcome;
      {
        std::lock_guard lk(tokensMu_);
        if (connection != connection_) {
          // A new connection began meanwhile; it hands everything over again.
          outcome = false;
        } else if (auto it = early_.find(token); it != early_.end()) {
          outcome = it->second;
          early_.erase(it);
        } else {
          sequences_[token] = m.seq;
        }
      }
      if (outcome.value_or(false)) {
        store_.ack(m.seq);
        if (done_) done_(m.seq, true);
      }
    }
    // New messages wake the thread themselves.
    if (!store_.hasUnsent()) return;
  }
}

void StoreDrain::Tag::completed(int token, bool ok, int, const std::string&) {
  drain->completed(connection.load(), token, ok);
}

// A message lost with its connection is handed over again after the next
// one (see newConnection), so a failure only forgets its token.
void StoreDrain::completed(uint64_t connection, int token, bool ok) {
  uint64_t seq = 0;
  {
    std::lock_guard lk(tokensMu_);
    if (connection != connection_) return;  // an earlier connection's: it proves nothing now
    auto it = sequences_.find(token);
    if (it == sequences_.end()) {
      // A failure needs no match: the message stays under way until the
      // next connection hands it over again. An early success is kept for
      // the hand-over that is about to learn its token.
      if (ok && early_.size() < 2 * kDrainWindow) early_[token] = true;
      return;
    }
    seq = it->second;
    sequences_.erase(it);
  }
  if (!ok) return;
  store_.ack(seq);
  if (done_) done_(seq, true);
  // Only a pump that stopped at a full window, or at a message that went
  // alone, waits for acknowledgements.
  const size_t inFlight = store_.inFlight();
  if (windowFull_.load() && inFlight <= kDrainWindow / 2 && windowFull_.exchange(false)) {
    wake();
  } else if (inFlight == 0 && store_.hasUnsent()) {
    wake();
  }
}

}  // namespace kavro::publish
