#include "publish/discovery_keeper.h"

#include "core/log.h"
#include "wire/topic.h"

namespace kavro::publish {

namespace {

// How long the retained documents of the first connection may take to
// arrive before the agent decides which of them are stale.
constexpr auto kSweepWindow = std::chrono::seconds(2);

std::string trimmedPrefix(std::string prefix) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

}  // namespace

DiscoveryKeeper::DiscoveryKeeper(const config::Config& cfg)
    : haStatusTopic_(cfg.HADiscovery ? trimmedPrefix(cfg.HADiscoveryPrefix) + "/status" : ""),
      // The agent's own node: every document it may have left retained
      // there, and nothing of another node.
      ownConfigs_(cfg.HADiscovery ? trimmedPrefix(cfg.HADiscoveryPrefix) + "/sensor/" +
                                        wire::discoveryId(cfg.Host) + "/+/config"
                                  : "") {}

void DiscoveryKeeper::keep(std::span<const wire::RetainedMessage> msgs, uint64_t connection,
                           const Send& send) {
  std::lock_guard lk(docsMu_);
  for (const auto& msg : msgs) {
    if (const std::string problem = wire::topicProblem(msg.topic); !problem.empty()) {
      log::line(problem);
      continue;
    }
    if (msg.payload.empty()) {
      docs_.erase(msg.topic);
    } else {
      docs_.insert_or_assign(msg.topic, Document{msg.payload, connection});
    }
    if (connection != 0) send(msg.topic, msg.payload);
  }
}

void DiscoveryKeeper::resend(uint64_t connection, bool all, const Send& send) {
  std::lock_guard lk(docsMu_);
  for (auto& [topic, doc] : docs_) {
    if (!all && doc.sentOn == connection) continue;
    doc.sentOn = connection;
    send(topic, doc.payload);
  }
}

std::vector<std::string> DiscoveryKeeper::subscriptions(Clock::time_point now) {
  std::vector<std::string> out;
  if (!enabled()) return out;
  // A clean session forgets subscriptions: Home Assistant's status every
  // time, the node's documents only at the first connection.
  out.push_back(haStatusTopic_);
  std::lock_guard lk(sweepMu_);
  if (!sweepSince_ && !sweepDone_) {
    sweepSince_ = now;
    out.push_back(ownConfigs_);
  }
  return out;
}

bool DiscoveryKeeper::arrived(std::string_view topic, std::string_view payload, bool retained) {
  if (retained && !payload.empty() && topic != haStatusTopic_) {
    // Only the node's own filter is subscribed besides the status topic.
    std::lock_guard lk(sweepMu_);
    if (!sweepDone_) found_.insert(std::string(topic));
    return false;
  }
  // A retained "online" is a leftover, not a restart of Home Assistant:
  // every connection announces the documents anyway.
  return !retained && topic == haStatusTopic_ && payload == "online";
}

bool DiscoveryKeeper::sweep(Clock::time_point now, const Send& send) {
  std::set<std::string> found;
  {
    std::lock_guard lk(sweepMu_);
    if (sweepDone_ || !sweepSince_ || now - *sweepSince_ < kSweepWindow) return false;
    sweepDone_ = true;
    found.swap(found_);
  }
  size_t cleared = 0;
  std::lock_guard lk(docsMu_);
  for (const auto& topic : found) {
    if (docs_.contains(topic) || !wire::topicProblem(topic).empty()) continue;
    send(topic, "");
    ++cleared;
  }
  if (cleared > 0) {
    log::line("discovery: cleared " + std::to_string(cleared) + " stale configurations under " +
              ownConfigs_);
  }
  return true;
}

}  // namespace kavro::publish
