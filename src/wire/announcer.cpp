#include "wire/announcer.h"

#include <chrono>

#include "core/log.h"
#include "wire/encode.h"
#include "wire/topic.h"

namespace kavro::wire {

DiscoveryAnnouncer::DiscoveryAnnouncer(DiscoverySettings settings, std::string topicTemplate)
    : settings_(std::move(settings)), topicTemplate_(std::move(topicTemplate)) {}

std::vector<RetainedMessage> DiscoveryAnnouncer::hostConfigs() {
  std::vector<RetainedMessage> out;
  for (const Figure& f : catalogue()) {
    if (f.agent) continue;  // announced with its first value, only when switched on
    Metric m;
    m.Device = std::string(f.device);
    m.Name = std::string(f.name);
    m.Unit = std::string(f.unit);
    m.Source = "hoststats";
    announce(m, out);
  }
  return out;
}

std::vector<RetainedMessage> DiscoveryAnnouncer::forCycle(std::span<const Metric> metrics,
                                                          std::span<const std::string> retired,
                                                          std::span<const Metric> retiredMetrics) {
  std::vector<RetainedMessage> out;
  for (const auto& topic : retired) {
    if (records_.erase(topic) > 0) out.push_back({topic, ""});
    retire(topic, out);
  }
  for (const auto& m : retiredMetrics) retire(stateTopic(m), out);
  // A topic that carries several values in one cycle (GPU sensors of one
  // kind under the default names) would make one sensor flip between them.
  std::unordered_map<std::string, int> values;
  for (const auto& m : metrics) {
    if (!m.Payload) ++values[stateTopic(m)];
  }
  for (const auto& m : metrics) {
    if (m.Payload) {
      keepRecord(m, out);
      continue;
    }
    const std::string state = stateTopic(m);
    const int n = values[state];
    if (n > 1) {
      if (shared_.insert(state).second) {
        log::line("discovery: " + state + " carries " + std::to_string(n) +
                  " values per cycle, not announced; list more kinds than gpu in hardware to "
                  "give each sensor its own topic");
      }
      continue;
    }
    announce(m, out);
  }
  return out;
}

// The record goes out once, unretained, when the process is first seen or
// changes, which is before Home Assistant has acted on the sensors' new
// documents; a retained copy beside the documents is what it finds once it
// subscribes, also after it restarts.
void DiscoveryAnnouncer::keepRecord(const Metric& m, std::vector<RetainedMessage>& out) {
  if (!settings_.processAttributes) return;
  Encoded e;
  if (!encodeMetric(e, m, topicTemplate_, settings_.host, std::chrono::system_clock::now())) {
    return;
  }
  records_.insert(e.topic);
  out.push_back({std::move(e.topic), std::move(e.payload)});
}

void DiscoveryAnnouncer::retire(const std::string& stateTopic, std::vector<RetainedMessage>& out) {
  auto it = announced_.find(stateTopic);
  if (it == announced_.end()) return;
  out.push_back({std::move(it->second), ""});
  announced_.erase(it);
}

std::string DiscoveryAnnouncer::stateTopic(const Metric& m) const {
  return m.Topic.empty() ? renderTopic(topicTemplate_, settings_.host, m.Device, m.Name) : m.Topic;
}

void DiscoveryAnnouncer::announce(const Metric& m, std::vector<RetainedMessage>& out) {
  if (m.Payload) return;  // a record ("$info"), not a sensor value
  std::string state = stateTopic(m);
  if (announced_.contains(state)) return;
  auto doc = discoveryConfig(settings_, m, state);
  if (!doc) return;
  announced_.emplace(std::move(state), doc->topic);
  out.push_back(std::move(*doc));
}

}  // namespace kavro::wire
