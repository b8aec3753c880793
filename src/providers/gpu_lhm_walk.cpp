// The hardware walk of the sensor-tree reader: GPUs and hardware of the
// decoded tree, and the metrics of one collection.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/gpu_lhm_ascii.h"
#include "providers/gpu_lhm_parse.h"
#include "wire/catalogue.h"

namespace kavro::providers::lhm {

using ascii::contains;

std::vector<const LHMNode*> findGPUs(const LHMNode& root) {
  std::vector<const LHMNode*> gpus;
  std::vector<const LHMNode*> stack{&root};
  while (!stack.empty()) {
    const LHMNode* n = stack.back();
    stack.pop_back();
    if (!n->HardwareID.empty() &&
        (contains(n->HardwareID, "/gpu-") || contains(lowerForMatch(n->Text), "graphics"))) {
      gpus.push_back(n);
    }
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(&*it);
  }
  return gpus;
}

std::vector<const LHMNode*> extractSensors(const LHMNode& node) {
  std::vector<const LHMNode*> sensors;
  std::vector<const LHMNode*> stack{&node};
  while (!stack.empty()) {
    const LHMNode* n = stack.back();
    stack.pop_back();
    if (!n->SensorID.empty() && !n->Type.empty()) sensors.push_back(n);
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(&*it);
  }
  return sensors;
}

Result<MetricList> buildMetrics(const LHMNode& root, wire::SystemTime ts) {
  MetricList out;
  const std::vector<const LHMNode*> gpus = findGPUs(root);
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    const std::string device = "gpu" + std::to_string(i);
    for (const LHMNode* s : extractSensors(*gpus[i])) {
      std::string name = normalizeMetricName(s->Text, s->Type);
      if (name.empty()) continue;
      const double value = parseValue(s->Value);
      if (value == 0) {
        // Only a zero the server wrote itself counts; a zero from a text
        // that did not parse is no reading.
        const std::string_view v = s->Value;
        if (v != "0,0" && !v.starts_with("0,0 ")) continue;
      }
      // NaN or infinity cannot be published as a JSON number.
      if (!std::isfinite(value)) continue;
      if (out.size() == kMaxMetrics) {
        return fail("the sensor tree yields more than " + std::to_string(kMaxMetrics) +
                    " GPU metrics");
      }
      wire::Metric& m = out.emplace_back();
      m.Device = device;
      m.Name = std::move(name);
      m.Value = value;
      m.Unit = getUnit(s->Type);
      m.Source = std::string(kSource);
      m.Timestamp = ts;
    }
  }
  return out;
}

namespace {

std::string_view kindFromId(std::string_view id) {
  if (contains(id, "/gpu-")) return "gpu";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kPrefixes{{
      {"/amdcpu", "cpu"},
      {"/intelcpu", "cpu"},
      {"/cpu", "cpu"},
      {"/motherboard", "mainboard"},
      {"/mainboard", "mainboard"},
      {"/lpc", "mainboard"},
      {"/ram", "memory"},
      {"/vram", "memory"},
      {"/memory", "memory"},
      {"/nvme", "storage"},
      {"/hdd", "storage"},
      {"/nic", "network"},
  }};
  for (const auto& [prefix, kind] : kPrefixes) {
    if (id.starts_with(prefix) && (id.size() == prefix.size() || id[prefix.size()] == '/')) {
      return kind;
    }
  }
  if (id.starts_with("/ssd") || id.starts_with("/ata") || id.starts_with("/scsi")) return "storage";
  return "";
}

std::string_view kindFromIcon(std::string_view url) {
  const size_t slash = url.rfind('/');
  std::string_view file = slash == std::string_view::npos ? url : url.substr(slash + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kIcons{{
      {"cpu.png", "cpu"},
      {"nvidia.png", "gpu"},
      {"ati.png", "gpu"},
      {"amd.png", "gpu"},
      {"intel.png", "gpu"},
      {"mainboard.png", "mainboard"},
      {"ram.png", "memory"},
      {"hdd.png", "storage"},
      {"nic.png", "network"},
  }};
  for (const auto& [icon, kind] : kIcons) {
    if (file == icon) return kind;
  }
  return "";
}

std::string hardwareUnit(std::string_view type) {
  std::string unit = getUnit(type);
  if (!unit.empty()) return unit;
  const std::string t = lowerForMatch(type);
  if (t == "fan") return "rpm";
  if (t == "data") return "bytes";
  if (t == "level" || t == "control" || t == "humidity") return "pct";
  if (t == "current") return "A";
  if (t == "frequency") return "Hz";
  return "";
}

// A reading that parses, scaled by its unit word; nullopt for "-", text
// that is no number, and non-finite numbers.
std::optional<double> hardwareReading(std::string_view text) {
  const auto fields = splitFields(text);
  if (fields.empty()) return std::nullopt;
  std::string first(fields[0]);
  for (char& c : first) {
    if (c == ',') c = '.';
  }
  const auto v = parseGoFloat(first);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  const double scaled = parseValue(text);
  if (!std::isfinite(scaled)) return std::nullopt;
  return scaled;
}

struct Hardware {
  const LHMNode* node;
  std::string_view kind;
};

// Outermost hardware nodes of a known kind, in tree order.
std::vector<Hardware> outermostHardware(const LHMNode& root) {
  std::vector<Hardware> out;
  std::vector<const LHMNode*> stack{&root};
  while (!stack.empty()) {
    const LHMNode* n = stack.back();
    stack.pop_back();
    if (n->SensorID.empty()) {
      if (std::string_view kind = hardwareKind(*n); !kind.empty()) {
        out.push_back({n, kind});
        continue;  // what lies inside belongs to this device
      }
    }
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(&*it);
  }
  return out;
}

}  // namespace

std::string_view hardwareKind(const LHMNode& node) {
  if (!node.HardwareID.empty()) return kindFromId(node.HardwareID);
  return kindFromIcon(node.ImageURL);
}

bool hasHardwareIds(const LHMNode& root) {
  std::vector<const LHMNode*> stack{&root};
  while (!stack.empty()) {
    const LHMNode* n = stack.back();
    stack.pop_back();
    if (!n->HardwareID.empty()) return true;
    for (const auto& c : n->Children) stack.push_back(&c);
  }
  return false;
}

bool hardwareMode(const std::vector<std::string>& kinds) {
  for (const auto& k : kinds) {
    if (k != "gpu") return true;
  }
  return false;
}

Result<MetricList> buildHardwareMetrics(const LHMNode& root, const std::vector<std::string>& kinds,
                                        wire::SystemTime ts) {
  MetricList out;
  std::map<std::string_view, int> perKind;
  for (const Hardware& hw : outermostHardware(root)) {
    const int index = perKind[hw.kind]++;  // numbered whether listed or not: stable devices
    if (std::find(kinds.begin(), kinds.end(), hw.kind) == kinds.end()) continue;
    const std::string device = std::string(hw.kind) + std::to_string(index);
    std::vector<const LHMNode*> sensors;
    std::vector<std::string> raw;
    std::vector<double> values;
    for (const LHMNode* s : extractSensors(*hw.node)) {
      auto v = hardwareReading(s->Value);
      if (!v) continue;
      sensors.push_back(s);
      raw.push_back(lowerForMatch(s->Type) + " " + s->Text);
      values.push_back(*v);
    }
    if (out.size() + sensors.size() > kMaxMetrics) {
      return fail("the sensor tree yields more than " + std::to_string(kMaxMetrics) + " metrics");
    }
    const auto names = wire::devicePartsFor(raw);
    for (size_t i = 0; i < sensors.size(); ++i) {
      wire::Metric& m = out.emplace_back();
      m.Device = device;
      m.Name = names[i];
      m.Value = values[i];
      m.Unit = hardwareUnit(sensors[i]->Type);
      m.Source = std::string(kSource);
      m.Timestamp = ts;
    }
  }
  return out;
}

}  // namespace kavro::providers::lhm
