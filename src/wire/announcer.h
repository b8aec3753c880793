// Which discovery documents to send, and when: the host's sensors at once,
// every other metric when its topic is first seen, and a removal when a
// provider reports a topic's series ended for good. A topic that carries
// more than one value in a cycle is never announced (one log line says so). The publisher only sends
// what this hands it.
//
// Not thread-safe; the collection loop calls it from the main task only.
#pragma once

#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "wire/discovery.h"
#include "wire/metric.h"

namespace kavro::wire {

class DiscoveryAnnouncer {
 public:
  DiscoveryAnnouncer(DiscoverySettings settings, std::string topicTemplate);

  // The documents of the host providers' metrics (cpu, mem, swap, disk,
  // diskio, net, system), for the first connection.
  std::vector<RetainedMessage> hostConfigs();
  // Removals for the `retired` topics and the topics of `retiredMetrics`
  // (figures of devices that are gone) that were announced, then the
  // documents of `metrics` whose topics were not announced yet, in the
  // metrics' order. With process attributes on, a process's "$info" record
  // also travels here as a retained copy at its own topic (cleared when the
  // topic retires), so Home Assistant finds it whenever it subscribes.
  std::vector<RetainedMessage> forCycle(std::span<const Metric> metrics,
                                        std::span<const std::string> retired,
                                        std::span<const Metric> retiredMetrics = {});

  const DiscoverySettings& settings() const { return settings_; }

 private:
  void announce(const Metric& m, std::vector<RetainedMessage>& out);
  void keepRecord(const Metric& m, std::vector<RetainedMessage>& out);
  void retire(const std::string& stateTopic, std::vector<RetainedMessage>& out);
  std::string stateTopic(const Metric& m) const;

  const DiscoverySettings settings_;
  const std::string topicTemplate_;
  std::unordered_map<std::string, std::string> announced_;  // state topic -> config topic
  std::unordered_set<std::string> records_;  // "$info" topics holding a retained copy
  std::unordered_set<std::string> shared_;  // topics logged as carrying several values
};

}  // namespace kavro::wire
