#include "wire/catalogue.h"

#include <cstdint>
#include <map>
#include <set>

#include "wire/topic.h"
#include "wire/utf8.h"

namespace kavro::wire {

namespace {

constexpr std::string_view kM = "measurement";
constexpr std::string_view kT = "total_increasing";

constexpr SensorClass kPct{"%", "", kM};
constexpr SensorClass kBytes{"B", "data_size", kM};
constexpr SensorClass kBytesTotal{"B", "data_size", kT};
constexpr SensorClass kMsTotal{"ms", "duration", kT};
// Counts of operations and packets: Home Assistant has no class for them,
// and a plain number keeps them apart from other sensors' graphs.
constexpr SensorClass kOpsTotal{"ops", "", kT};
constexpr SensorClass kPacketsTotal{"packets", "", kT};
constexpr SensorClass kCountTotal{"", "", kT};
constexpr SensorClass kPlain{"", "", kM};

// One row per figure, in the order the providers publish them. Each
// counter here is a total since the OS started counting (state class
// total_increasing); everything else is a measurement.
constexpr std::array<Figure, fig::kCount> kCatalogue{{
    {"cpu", "cpu", "usage", "pct", false, kPct, "cpu"},
    {"memory", "mem", "used", "bytes", false, kBytes, ""},
    {"memory", "mem", "total", "bytes", false, kBytes, ""},
    {"memory", "mem", "usage", "pct", false, kPct, ""},
    {"memory", "swap", "used", "bytes", false, kBytes, ""},
    {"memory", "swap", "total", "bytes", false, kBytes, ""},
    {"memory", "swap", "usage", "pct", false, kPct, ""},
    {"disk", "disk", "used", "bytes", false, kBytes, "disk"},
    {"disk", "disk", "total", "bytes", false, kBytes, "disk"},
    {"disk", "disk", "usage", "pct", false, kPct, "disk"},
    {"diskio", "diskio", "read_bytes", "bytes", true, kBytesTotal, "diskio"},
    {"diskio", "diskio", "write_bytes", "bytes", true, kBytesTotal, "diskio"},
    {"diskio", "diskio", "read_ops", "ops", true, kOpsTotal, "diskio"},
    {"diskio", "diskio", "write_ops", "ops", true, kOpsTotal, "diskio"},
    {"diskio", "diskio", "read_time_ms", "ms", true, kMsTotal, "diskio"},
    {"diskio", "diskio", "write_time_ms", "ms", true, kMsTotal, "diskio"},
    {"diskio", "diskio", "io_time_ms", "ms", true, kMsTotal, "diskio"},
    {"netio", "net", "bytes_in", "bytes", true, kBytesTotal, "net"},
    {"netio", "net", "bytes_out", "bytes", true, kBytesTotal, "net"},
    {"netio", "net", "packets_in", "packets", true, kPacketsTotal, "net"},
    {"netio", "net", "packets_out", "packets", true, kPacketsTotal, "net"},
    {"netio", "net", "errors_in", "count", true, kCountTotal, "net"},
    {"netio", "net", "errors_out", "count", true, kCountTotal, "net"},
    {"netio", "net", "drops_in", "count", true, kCountTotal, "net"},
    {"netio", "net", "drops_out", "count", true, kCountTotal, "net"},
    {"system", "system", "load1", "load", false, kPlain, ""},
    {"system", "system", "load5", "load", false, kPlain, ""},
    {"system", "system", "load15", "load", false, kPlain, ""},
    {"system", "system", "uptime", "seconds", false, {"s", "duration", kM}, ""},
    // A timestamp sensor takes no state class.
    {"system", "system", "boot_time", "unix_seconds", false, {"", "timestamp", ""}, ""},
    {"system", "system", "processes", "count", false, kPlain, ""},
    // The agent's own figures. Counters count from the agent's start, so
    // they start again from zero after a restart, as total_increasing allows.
    {"agent", "agent", "rss", "bytes", false, kBytes, "", true},
    {"agent", "agent", "cpu_seconds", "seconds", true, {"s", "duration", kT}, "", true},
    {"agent", "agent", "store_messages", "count", false, kPlain, "", true},
    {"agent", "agent", "store_bytes", "bytes", false, kBytes, "", true},
    {"agent", "agent", "dropped_messages", "count", true, kCountTotal, "", true},
    {"agent", "agent", "reconnects", "count", true, kCountTotal, "", true},
    {"agent", "agent", "publish_failures", "count", true, kCountTotal, "", true},
    {"agent", "agent", "cycle_seconds", "seconds", false, {"s", "duration", kM}, "", true},
}};

// The topic rules, then what a device name may carry that a topic may not:
// control characters and broken UTF-8 (a broker refuses such a topic).
std::string safePart(std::string_view raw) {
  const std::string s = SanitizeTopicPart(raw);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = decodeUtf8(s, i, cp);
    if (n == 0) {
      out.push_back('_');
      ++i;
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
      out.push_back('_');
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out.empty() ? "_" : out;
}

}  // namespace

std::span<const Figure> catalogue() { return kCatalogue; }

const Figure* findFigure(std::string_view device, std::string_view name) {
  for (const Figure& f : kCatalogue) {
    if (f.name != name) continue;
    if (device == f.device) return &f;
    if (!f.perDevice.empty() && device.size() > f.perDevice.size() + 1 &&
        device.starts_with(f.perDevice) && device[f.perDevice.size()] == '_') {
      return &f;
    }
  }
  return nullptr;
}

std::string perDeviceDevice(std::string_view kind, std::string_view part) {
  std::string out(kind);
  out.push_back('_');
  out += part;
  return out;
}

std::vector<std::string> devicePartsFor(std::span<const std::string> raw) {
  std::vector<std::string> parts;
  parts.reserve(raw.size());
  std::map<std::string, std::set<std::string_view>> rawsOf;  // part -> distinct raw names
  for (const auto& r : raw) {
    parts.push_back(safePart(r));
    rawsOf[parts.back()].insert(r);
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    if (rawsOf[parts[i]].size() > 1 && parts[i] != raw[i]) parts[i] += "-" + stableHashHex(raw[i]);
  }
  // The same raw name twice (two sensors with one label), or a part that
  // an earlier one already took: numbered in order from "-2".
  std::set<std::string> taken;
  std::map<std::string, int> nextNumber;  // where the search for a free number resumes
  for (auto& p : parts) {
    if (taken.insert(p).second) continue;
    int& n = nextNumber.try_emplace(p, 2).first->second;
    for (;; ++n) {
      std::string numbered = p + "-" + std::to_string(n);
      if (taken.insert(numbered).second) {
        p = std::move(numbered);
        ++n;
        break;
      }
    }
  }
  return parts;
}

SensorClass sensorClassFor(std::string_view unit, bool counter) {
  const std::string_view state = counter ? kT : kM;
  if (unit == "pct") return {"%", "", state};
  if (unit == "bytes") return {"B", "data_size", state};
  if (unit == "bytes/s") return {"B/s", "data_rate", state};
  if (unit == "ms") return {"ms", "duration", state};
  if (unit == "seconds") return {"s", "duration", state};
  // A timestamp sensor takes no state class.
  if (unit == "unix_seconds") return {"", "timestamp", ""};
  if (unit == "C") return {"°C", "temperature", state};
  if (unit == "MHz") return {"MHz", "frequency", state};
  if (unit == "W") return {"W", "power", state};
  if (unit == "V") return {"V", "voltage", state};
  // Home Assistant has no device class for a fan's speed.
  if (unit == "rpm") return {"rpm", "", state};
  // Plain numbers: a unit would only split them from other sensors' graphs.
  if (unit == "count" || unit == "load" || unit.empty()) return {"", "", state};
  return {unit, "", state};
}

// FNV-1a: stable across runs and platforms, unlike std::hash.
std::string stableHashHex(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(h >> shift) & 0xF]);
  return out;
}

}  // namespace kavro::wire
