// Home Assistant's side of the connection: the discovery documents the agent
// keeps announcing, Home Assistant's birth message ("online" on its status
// topic, after which every document is sent again), and the one-time sweep
// of stale documents under the agent's own node.
//
// It decides what to send; the publisher hands it a sender. Thread-safe:
// documents and the sweep have locks of their own, and the sender is called
// with the document lock held, so a removal can never be overtaken by an
// older copy of the same document.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "wire/discovery.h"

namespace kavro::publish {

class DiscoveryKeeper {
 public:
  using Clock = std::chrono::steady_clock;
  // Hands one retained message to the client (an empty payload removes).
  using Send = std::function<void(const std::string& topic, const std::string& payload)>;

  explicit DiscoveryKeeper(const config::Config& cfg);

  bool enabled() const { return !haStatusTopic_.empty(); }
  const std::string& haStatusTopic() const { return haStatusTopic_; }
  const std::string& ownConfigs() const { return ownConfigs_; }

  // Keeps the documents; sends them now when `connection` (the number of the
  // connection that is up) is not 0.
  void keep(std::span<const wire::RetainedMessage> msgs, uint64_t connection, const Send& send);
  // After a connection: the documents not yet sent on it; `all`: every one.
  void resend(uint64_t connection, bool all, const Send& send);
  // The topics to subscribe to after a connection: Home Assistant's status,
  // and at the first connection the agent's own node for the sweep.
  std::vector<std::string> subscriptions(Clock::time_point now);
  // A message on a subscribed topic. True when Home Assistant came back.
  bool arrived(std::string_view topic, std::string_view payload, bool retained);
  // Once the sweep window is over: removes the documents found under the
  // node that were not kept since the start. Returns whether the sweep ended
  // now (the caller then unsubscribes from the node).
  bool sweep(Clock::time_point now, const Send& send);

 private:
  struct Document {
    std::string payload;
    uint64_t sentOn = 0;  // the connection it was last sent on; 0: not yet
  };
  const std::string haStatusTopic_;  // empty without discovery
  const std::string ownConfigs_;
  std::mutex docsMu_;
  std::map<std::string, Document> docs_;
  std::mutex sweepMu_;
  std::optional<Clock::time_point> sweepSince_;
  bool sweepDone_ = false;
  std::set<std::string> found_;
};

}  // namespace kavro::publish
