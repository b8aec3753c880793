#include "publish/connection_policy.h"

#include <utility>

namespace kavro::publish {

using Action = ConnectionPolicy::Action;
using Kind = ConnectionPolicy::Action::Kind;

ConnectionPolicy::ConnectionPolicy(size_t addresses, const BackoffPlan& plan, uint64_t seed)
    : addresses_(addresses), backoff_(plan, seed) {}

std::vector<Action> ConnectionPolicy::start(Clock::time_point /*now*/) {
  if (started_ || state_ == State::kClosed) return {};
  started_ = true;
  if (addresses_ == 0) return {};
  return {tryAddress(0)};
}

std::vector<Action> ConnectionPolicy::attemptSucceeded(uint64_t attempt, int mqttVersion,
                                                       Clock::time_point now) {
  if (!underWay_ || attempt != lastAttempt_) return {};
  underWay_ = false;
  // The attempt outlived the close: the broker has a session it must be told
  // about, or it publishes the will as if the agent had died.
  if (state_ == State::kClosed) return {{.kind = Kind::kDisconnect}};
  state_ = State::kConnected;
  everConnected_ = true;
  ++connections_;
  // Only the first success picks the version. Left at "3.1.1, else 3.1", the
  // client library queues a 3.1 attempt of its own after a lost connection,
  // which would run beside ours.
  if (keptVersion_ == 0 && (mqttVersion == 3 || mqttVersion == 4)) keptVersion_ = mqttVersion;
  // The schedule restarts only once the connection proved itself.
  proven_ = false;
  connectedAt_ = now;
  quickDrops_.connected(now);
  // Each connection is a clean session: the subscription is gone, and documents handed over
  // while disconnected have not reached the broker yet.
  return {{.kind = Kind::kAnnounceOnline},
          {.kind = Kind::kSubscribe},
          {.kind = Kind::kResendDiscovery, .all = false}};
}

std::vector<Action> ConnectionPolicy::attemptFailed(uint64_t attempt, Clock::time_point now) {
  // The client library also reports a lost connection as a failure of the
  // connect that had established it: an id that is no longer under way.
  if (!underWay_ || attempt != lastAttempt_) return {};
  underWay_ = false;
  if (state_ == State::kClosed) return {};
  if (address_ + 1 < addresses_) return {tryAddress(address_ + 1)};
  return passFailed(now);
}

std::vector<Action> ConnectionPolicy::connectionLost(Clock::time_point now) {
  // One loss may be reported more than once; only the first finds the
  // connection established.
  if (state_ != State::kConnected) return {};
  state_ = State::kReconnecting;
  ++losses_;
  std::vector<Action> actions;
  if (quickDrops_.lost(now)) actions.push_back({.kind = Kind::kSameIdHint});
  if (!proven_ && now - connectedAt_ <= kProven) {
    // Accepted and dropped before anything was delivered: a broker that
    // refuses what comes first, or another client with the same id. Met
    // again at once, every connection would end the same way.
    for (const Action& a : passFailed(now)) actions.push_back(a);
    return actions;
  }
  backoff_.reset();
  // The first node that accepts gets the gap's metrics, so the list is tried
  // from its head again rather than from the node that was lost.
  actions.push_back(tryAddress(0));
  return actions;
}

void ConnectionPolicy::acknowledged(Clock::time_point /*now*/) {
  if (state_ == State::kConnected) proven_ = true;
}

std::vector<Action> ConnectionPolicy::closeAsked(Clock::time_point /*now*/) {
  if (state_ == State::kClosed) return {};
  const State before = std::exchange(state_, State::kClosed);
  timer_.reset();
  // An attempt under way is not abandoned here: its outcome still arrives,
  // and attemptSucceeded() ends a late connection.
  if (before == State::kConnected) return {{.kind = Kind::kDisconnect}};
  return {};
}

std::vector<Action> ConnectionPolicy::timerDue(Clock::time_point now) {
  // An early call (a spurious wake-up) leaves the deadline as it is.
  if (!timer_ || now < *timer_) return {};
  timer_.reset();
  return {tryAddress(0)};
}

std::vector<Action> ConnectionPolicy::haOnline(Clock::time_point /*now*/) {
  // Not connected: the next connection hands every document over anyway.
  if (state_ != State::kConnected) return {};
  return {{.kind = Kind::kResendDiscovery, .all = true}};
}

Action ConnectionPolicy::tryAddress(size_t address) {
  address_ = address;
  underWay_ = true;
  return {.kind = Kind::kTry,
          .address = address,
          .mqttVersion = keptVersion_,
          .attempt = ++lastAttempt_};
}

std::vector<Action> ConnectionPolicy::passFailed(Clock::time_point now) {
  // Before the first connection the retries keep one pace (a broker that is
  // not there yet is as likely to come at any moment); after a loss they
  // slow down, so a broker back from a long outage is not met by every
  // agent at once.
  const auto wait = everConnected_ ? backoff_.reconnect() : backoff_.firstRetry();
  timer_ = now + wait;
  return {{.kind = Kind::kWait, .until = *timer_}};
}

}  // namespace kavro::publish
