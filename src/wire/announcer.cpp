#include "wire/announcer.h"

#include <array>
#include <chrono>

#include "wire/encode.h"
#include "wire/topic.h"

namespace kavro::wire {

namespace {

struct HostMetric {
  std::string_view device, name, unit;
};

// What the six host providers publish. A metric missing here is still
// announced when first seen; this list only lets Home Assistant show the
// host's device as soon as the agent connects.
constexpr std::array<HostMetric, 31> kHostMetrics{{
    {"cpu", "usage", "pct"},           {"mem", "used", "bytes"},
    {"mem", "total", "bytes"},         {"mem", "usage", "pct"},
    {"swap", "used", "bytes"},         {"swap", "total", "bytes"},
    {"swap", "usage", "pct"},          {"disk", "used", "bytes"},
    {"disk", "total", "bytes"},        {"disk", "usage", "pct"},
    {"diskio", "read_bytes", "bytes"}, {"diskio", "write_bytes", "bytes"},
    {"diskio", "read_ops", "ops"},     {"diskio", "write_ops", "ops"},
    {"diskio", "read_time_ms", "ms"},  {"diskio", "write_time_ms", "ms"},
    {"diskio", "io_time_ms", "ms"},    {"net", "bytes_in", "bytes"},
    {"net", "bytes_out", "bytes"},     {"net", "packets_in", "packets"},
    {"net", "packets_out", "packets"}, {"net", "errors_in", "count"},
    {"net", "errors_out", "count"},    {"net", "drops_in", "count"},
    {"net", "drops_out", "count"},     {"system", "load1", "load"},
    {"system", "load5", "load"},       {"system", "load15", "load"},
    {"system", "uptime", "seconds"},   {"system", "boot_time", "unix_seconds"},
    {"system", "processes", "count"},
}};

}  // namespace

DiscoveryAnnouncer::DiscoveryAnnouncer(DiscoverySettings settings, std::string topicTemplate)
    : settings_(std::move(settings)), topicTemplate_(std::move(topicTemplate)) {}

std::vector<RetainedMessage> DiscoveryAnnouncer::hostConfigs() {
  std::vector<RetainedMessage> out;
  for (const auto& h : kHostMetrics) {
    Metric m;
    m.Device = std::string(h.device);
    m.Name = std::string(h.name);
    m.Unit = std::string(h.unit);
    m.Source = "hoststats";
    announce(m, out);
  }
  return out;
}

std::vector<RetainedMessage> DiscoveryAnnouncer::forCycle(std::span<const Metric> metrics,
                                                          std::span<const std::string> retired) {
  std::vector<RetainedMessage> out;
  for (const auto& topic : retired) {
    if (records_.erase(topic) > 0) out.push_back({topic, ""});
    auto it = announced_.find(topic);
    if (it == announced_.end()) continue;
    out.push_back({std::move(it->second), ""});
    announced_.erase(it);
  }
  for (const auto& m : metrics) {
    if (m.Payload) {
      keepRecord(m, out);
    } else {
      announce(m, out);
    }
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

void DiscoveryAnnouncer::announce(const Metric& m, std::vector<RetainedMessage>& out) {
  std::string state =
      m.Topic.empty() ? renderTopic(topicTemplate_, settings_.host, m.Device, m.Name) : m.Topic;
  if (announced_.contains(state)) return;
  auto doc = discoveryConfig(settings_, m, state);
  if (!doc) return;
  announced_.emplace(std::move(state), doc->topic);
  out.push_back(std::move(*doc));
}

}  // namespace kavro::wire
