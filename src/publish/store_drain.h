// Moves messages from the backlog (the durable store, or the in-memory one)
// into the connection's session: the oldest first, as many as the session's
// window takes, and each one removed from the backlog only once the broker
// acknowledged it on the connection it went out on.
//
// Everything goes through the backlog in the order it was appended, so the
// order per topic on the wire is the measurement order, also while a
// backlog drains.
//
// A message never holds back what follows it: one the session cannot send
// at all (larger than the broker takes, a topic it refuses) or that the
// broker refuses in its acknowledgement is given up at once, with one log
// line; one the broker drops connections over goes alone after the first
// drop and is given up at the second (the store's rules). With a time to
// live, a message older than that is not sent at all.
//
// Not thread-safe: the engine's I/O thread calls it. `done` is called there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "mqtt/session.h"
#include "store/offline_store.h"

namespace kavro::publish {

// Messages under way at most, whatever the broker allows: the window the
// engine gives its sessions.
inline constexpr uint16_t kDrainWindow = 512;

class StoreDrain {
 public:
  using Clock = std::chrono::steady_clock;
  // Hears every sequence that is done with: acknowledged (`delivered`), or
  // given up.
  using Done = std::function<void(uint64_t seq, bool delivered)>;

  // `timeToLive` 0: messages do not expire.
  StoreDrain(store::OfflineStore& store, Done done, std::chrono::seconds timeToLive = {});

  // Connection `connection` is up: what was under way on the last one is
  // handed over again, and the outage's drops are reported.
  void connected(uint64_t connection);
  // The connection is gone: what was under way waits for the next one.
  void lost();
  // Hands `session` as much as its window takes; a message whose time ran
  // out is dropped instead. Returns how many were handed over.
  size_t fill(mqtt::Session& session, std::chrono::system_clock::time_point wallNow,
              Clock::time_point now);
  // An acknowledgement that came on `connection`; false when it was not for
  // one of the drain's messages on that connection.
  bool acked(uint64_t connection, uint16_t packetId, uint8_t code, const std::string& why);
  // At a stop: the acknowledgement point is recorded and drops are reported.
  void stopped();

  size_t inFlight() const { return sent_.size(); }
  // Since the start: given up (refused, lost twice) and expired.
  uint64_t givenUp() const { return givenUp_; }
  uint64_t expired() const { return expired_; }

 private:
  struct Sent {
    uint64_t seq;
    std::string topic;
    uint64_t bytes;
  };
  void giveUp(uint64_t seq, const std::string& topic, uint64_t bytes, const std::string& why);
  void reportDropped();
  void reportExpired();

  store::OfflineStore& store_;
  const Done done_;
  const std::chrono::seconds timeToLive_;
  uint64_t connection_ = 0;
  std::unordered_map<uint16_t, Sent> sent_;  // this connection's, by packet identifier
  uint64_t givenUp_ = 0;
  uint64_t expired_ = 0;
  uint64_t expiredUnreported_ = 0;
};

}  // namespace kavro::publish
