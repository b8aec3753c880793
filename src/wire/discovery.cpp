#include "wire/discovery.h"

#include <array>
#include <cstdint>
#include <utility>

#include "wire/json_writer.h"

namespace kavro::wire {

namespace {

constexpr std::string_view kAgentName = "kavro-metrics";
constexpr std::string_view kProcessSource = "process";
// Home Assistant wants an ISO 8601 time for a timestamp sensor; the agent
// sends seconds since the epoch.
constexpr std::string_view kTimestampTemplate =
    "{{ value_json.value | int | timestamp_custom('%Y-%m-%dT%H:%M:%S+00:00', false) }}";

bool idChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A device is a path of parts ("nginx/1234" for a process); each part
// becomes an id of its own, joined with "_".
std::string deviceId(std::string_view device) {
  std::string out;
  for (size_t start = 0;;) {
    const size_t slash = device.find('/', start);
    if (!out.empty()) out.push_back('_');
    out += discoveryId(device.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool isProcess(const Metric& m) { return m.Source == kProcessSource; }

std::string words(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '_') c = ' ';
  }
  return out;
}

std::string hostDeviceLabel(std::string_view device) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kLabels{{
      {"cpu", "CPU"},
      {"mem", "Memory"},
      {"swap", "Swap"},
      {"disk", "Disk"},
      {"diskio", "Disk I/O"},
      {"net", "Network"},
      {"system", "System"},
  }};
  for (const auto& [dev, label] : kLabels) {
    if (device == dev) return std::string(label);
  }
  // A per-device figure ("net_eth0"): its kind's label and the device's part.
  for (const auto& [dev, label] : kLabels) {
    if (device.size() > dev.size() + 1 && device.starts_with(dev) && device[dev.size()] == '_') {
      return std::string(label) + " " + std::string(device.substr(dev.size() + 1));
    }
  }
  if (device.starts_with("gpu") && device.size() > 3) {
    return "GPU " + std::string(device.substr(3));
  }
  return std::string(device);
}

std::string processMetricLabel(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kLabels{{
      {"cpu_percent", "CPU"},
      {"mem_rss_bytes", "memory RSS"},
      {"mem_vms_bytes", "memory VMS"},
      {"mem_percent", "memory"},
      {"io_read_bytes", "bytes read"},
      {"io_write_bytes", "bytes written"},
      {"io_read_count", "reads"},
      {"io_write_count", "writes"},
      {"threads", "threads"},
      {"fds", "open files"},
      {"uptime_seconds", "uptime"},
  }};
  for (const auto& [metric, label] : kLabels) {
    if (name == metric) return std::string(label);
  }
  return words(name);
}

// "nginx (1234) CPU" for a process, "CPU usage" for the host.
std::string friendlyName(const Metric& m) {
  if (isProcess(m)) {
    const size_t slash = m.Device.rfind('/');
    std::string who = slash == std::string::npos
                          ? m.Device
                          : m.Device.substr(0, slash) + " (" + m.Device.substr(slash + 1) + ")";
    return who + " " + processMetricLabel(m.Name);
  }
  return hostDeviceLabel(m.Device) + " " + words(m.Name);
}

std::string nodeId(const DiscoverySettings& s) { return discoveryId(s.host); }

std::string objectId(const Metric& m) {
  std::string out = isProcess(m) ? "process_" : "";
  out += deviceId(m.Device);
  out.push_back('_');
  out += discoveryId(m.Name);
  return out;
}

constexpr AttributeName kProcessAttributes[] = {
    {"process", "name"},    {"pid", "pid"},         {"exe", "exe"},
    {"cmdline", "cmdline"}, {"created", "created"},
};

// {{ {"process": value_json.name, ...} | tojson }}: the record's members under
// names Home Assistant leaves alone.
std::string processAttributesTemplate() {
  std::string out = "{{ {";
  for (const auto& a : kProcessAttributes) {
    if (out.size() > 4) out += ", ";
    out += "\"" + std::string(a.attribute) + "\": value_json." + std::string(a.recordKey);
  }
  return out + "} | tojson }}";
}

}  // namespace

std::string processInfoTopic(std::string_view stateTopic) {
  const size_t slash = stateTopic.rfind('/');
  return std::string(stateTopic.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) +
         "$info";
}

std::span<const AttributeName> processAttributeNames() { return kProcessAttributes; }

static const Figure* hostFigure(const Metric& m) {
  return m.Source == "hoststats" || m.Source == kAgentSource ? findFigure(m.Device, m.Name)
                                                              : nullptr;
}

bool isCounter(const Metric& m) {
  if (isProcess(m)) return m.Name.starts_with("io_");
  const Figure* f = hostFigure(m);
  return f != nullptr && f->counter;
}

SensorClass sensorClassOf(const Metric& m) {
  if (const Figure* f = hostFigure(m)) return f->ha;
  return sensorClassFor(m.Unit, isCounter(m));
}

std::string discoveryId(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 9);
  bool lossy = s.empty();
  for (char c : s) {
    if (idChar(c)) {
      out.push_back(c);
    } else {
      out.push_back('_');
      lossy = true;
    }
  }
  if (lossy) {
    out.push_back('_');
    out += stableHashHex(s);
  }
  return out;
}

std::string discoveryTopic(const DiscoverySettings& s, const Metric& m) {
  return s.prefix + "/sensor/" + nodeId(s) + "/" + objectId(m) + "/config";
}

Result<RetainedMessage> discoveryConfig(const DiscoverySettings& s, const Metric& m,
                                        std::string_view stateTopic) {
  if (m.Payload) return fail("discovery: " + m.Device + "/" + m.Name + " carries no value");
  const std::string node = nodeId(s);
  const SensorClass cls = sensorClassOf(m);

  RetainedMessage out;
  out.topic = discoveryTopic(s, m);
  JsonWriter w(out.payload);
  w.beginObject();
  w.string("name", friendlyName(m));
  w.string("unique_id", std::string(kAgentName) + "_" + node + "_" + objectId(m));
  w.string("state_topic", stateTopic);
  w.string("value_template",
           cls.deviceClass == "timestamp" ? kTimestampTemplate : "{{ value_json.value }}");
  if (!cls.unit.empty()) w.string("unit_of_measurement", cls.unit);
  if (!cls.deviceClass.empty()) w.string("device_class", cls.deviceClass);
  if (!cls.stateClass.empty()) w.string("state_class", cls.stateClass);
  w.integer("expire_after", isProcess(m) ? s.processExpireAfterSeconds : s.expireAfterSeconds);
  if (const Figure* f = hostFigure(m); f != nullptr && f->agent) {
    w.string("entity_category", "diagnostic");
  }
  if (isProcess(m) && s.processAttributes) {
    w.string("json_attributes_topic", processInfoTopic(stateTopic));
    w.string("json_attributes_template", processAttributesTemplate());
  }

  w.beginArray("availability");
  w.beginObject();
  w.string("topic", s.statusTopic);
  w.string("value_template", "{{ value_json.status }}");
  w.string("payload_available", "online");
  w.string("payload_not_available", "offline");
  w.endObject();
  w.endArray();

  w.beginObject("device");
  w.beginArray("identifiers");
  w.string(std::string(kAgentName) + "_" + node);
  w.endArray();
  w.string("name", s.host);
  w.string("model", s.model);
  w.string("manufacturer", kAgentName);
  w.string("sw_version", s.agentVersion);
  w.endObject();

  w.beginObject("origin");
  w.string("name", kAgentName);
  w.string("sw_version", s.agentVersion);
  w.endObject();
  w.endObject();
  return out;
}

}  // namespace kavro::wire
