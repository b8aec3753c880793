#include "publish/store_drain.h"

#include <fmt/format.h>

#include "core/log.h"

namespace kavro::publish {

StoreDrain::StoreDrain(store::OfflineStore& store, Done done, std::chrono::seconds timeToLive)
    : store_(store), done_(std::move(done)), timeToLive_(timeToLive) {
  sent_.reserve(512);
}

void StoreDrain::connected(uint64_t connection) {
  connection_ = connection;
  sent_.clear();
  // A clean session forgets what was sent and not acknowledged.
  if (const size_t again = store_.rewind(); again > 0) {
    log::line(fmt::format("mqtt: {} messages under way when the connection was lost are sent again",
                          again));
  }
  for (const store::GivenUp& g : store_.takeGivenUp()) {
    ++givenUp_;
    log::line(fmt::format(
        "publish {} failed: the connection was lost twice before the broker acknowledged it; "
        "given up ({} bytes)",
        g.topic, g.bytes));
    if (done_) done_(g.seq, false);
  }
  reportDropped();
}

void StoreDrain::lost() { sent_.clear(); }

// Once per outage (at the next connection) and at a stop: the count of a
// whole outage in one line, not a line per message dropped.
void StoreDrain::reportDropped() {
  if (const uint64_t dropped = store_.takeDropped(); dropped > 0) {
    log::line(fmt::format(
        "store: offline store full: {} oldest messages dropped while the broker was away",
        dropped));
  }
}

void StoreDrain::reportExpired() {
  if (expiredUnreported_ == 0) return;
  log::line(fmt::format("mqtt: {} messages older than message_expiry_seconds ({} s) dropped",
                        std::exchange(expiredUnreported_, 0), timeToLive_.count()));
}

void StoreDrain::giveUp(uint64_t seq, const std::string& topic, uint64_t bytes,
                        const std::string& why) {
  ++givenUp_;
  log::line(fmt::format("publish {} failed: {}; given up ({} bytes)", topic, why, bytes));
  store_.giveUp(seq);
  if (done_) done_(seq, false);
}

size_t StoreDrain::fill(mqtt::Session& session, std::chrono::system_clock::time_point wallNow,
                        Clock::time_point now) {
  if (session.state() != mqtt::Session::State::kConnected) return 0;
  size_t handed = 0;
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(wallNow.time_since_epoch()).count();
  for (;;) {
    const size_t room = session.window() - std::min(session.window(), session.inFlight());
    if (room == 0) break;
    // Recorded before more is handed out, so a crash sends again at most
    // one window.
    store_.persistAck();
    auto batch = store_.take(room);
    if (batch.empty()) break;
    for (store::Message& m : batch) {
      const uint64_t bytes = m.topic.size() + m.payload.size();
      mqtt::Outgoing out;
      out.topic = m.topic;
      out.payload = m.payload;
      out.dup = m.resent;
      if (timeToLive_.count() > 0) {
        const int64_t ageMs = m.appendedMs > 0 ? std::max<int64_t>(0, nowMs - m.appendedMs) : 0;
        const int64_t left = timeToLive_.count() - ageMs / 1000;
        if (left <= 0) {
          // Counted with the drops; one line per connection says how many.
          ++expired_;
          ++expiredUnreported_;
          store_.giveUp(m.seq);
          if (done_) done_(m.seq, false);
          continue;
        }
        out.messageExpiry = static_cast<uint32_t>(left);
      }
      const auto r = session.publish(out, now);
      switch (r.refusal) {
        case mqtt::Session::Refusal::kNone:
          ++handed;
          if (r.packetId == 0) {
            // QoS 0 (a broker that takes no more): written is all there is.
            store_.ack(m.seq);
            if (done_) done_(m.seq, true);
          } else {
            sent_.emplace(r.packetId, Sent{m.seq, std::move(m.topic), bytes});
          }
          break;
        case mqtt::Session::Refusal::kTooLarge:
          giveUp(m.seq, m.topic, bytes,
                 fmt::format("mqtt: the message of {} bytes is larger than the broker takes ({})",
                             r.size, session.limits().maximumPacketSize));
          break;
        case mqtt::Session::Refusal::kInvalid:
          giveUp(m.seq, m.topic, bytes, "mqtt: the session cannot send it");
          break;
        case mqtt::Session::Refusal::kWindowFull:
        case mqtt::Session::Refusal::kNotConnected:
          // Not for this message's sake: it goes out again in its turn.
          store_.rewind(false);
          reportExpired();
          return handed;
      }
    }
  }
  reportExpired();
  return handed;
}

bool StoreDrain::acked(uint64_t connection, uint16_t packetId, uint8_t code,
                       const std::string& why) {
  if (connection != connection_) return false;  // an earlier connection's: proves nothing now
  auto it = sent_.find(packetId);
  if (it == sent_.end()) return false;
  Sent s = std::move(it->second);
  sent_.erase(it);
  if (code >= 0x80) {
    // The broker refused this message; it would refuse it again.
    giveUp(s.seq, s.topic, s.bytes, "the broker refused it: " + why);
    return true;
  }
  store_.ack(s.seq);
  if (done_) done_(s.seq, true);
  return true;
}

void StoreDrain::stopped() {
  store_.persistAck();
  reportDropped();
  reportExpired();
}

}  // namespace kavro::publish
