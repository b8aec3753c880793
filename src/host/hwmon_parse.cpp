#include "host/hwmon_parse.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <tuple>

namespace kavro::host::hwmon {

namespace {

struct Channel {
  std::string_view prefix;  // file prefix: temp, fan, in, power
  std::string_view type;
  std::string_view unit;
  double scale;  // kernel unit -> published unit
};

constexpr std::array<Channel, 4> kChannels{{
    {"temp", "temperature", "C", 1e-3},
    {"fan", "fan", "rpm", 1},
    {"in", "voltage", "V", 1e-3},
    {"power", "power", "W", 1e-6},
}};

constexpr size_t kMaxLabel = 64;

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// "temp12_input" -> (channel 0, 12, "input"); false for anything else.
bool splitName(std::string_view file, size_t& channel, uint32_t& number, std::string_view& what) {
  for (size_t c = 0; c < kChannels.size(); ++c) {
    const auto prefix = kChannels[c].prefix;
    if (!file.starts_with(prefix)) continue;
    std::string_view rest = file.substr(prefix.size());
    const size_t us = rest.find('_');
    if (us == 0 || us == std::string_view::npos) continue;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + us, number);
    if (ec != std::errc() || p != rest.data() + us) continue;
    what = rest.substr(us + 1);
    channel = c;
    return true;
  }
  return false;
}

}  // namespace

SensorChip parseChip(const std::map<std::string, std::string>& files) {
  SensorChip chip;
  if (auto it = files.find("name"); it != files.end()) {
    chip.name = std::string(trim(it->second).substr(0, kMaxLabel));
  }
  if (chip.name.empty()) chip.name = "hwmon";

  // Ordered by channel kind, then number; the map keys the label to its input.
  std::map<std::tuple<size_t, uint32_t>, std::pair<std::string, std::optional<int64_t>>> found;
  for (const auto& [file, content] : files) {
    size_t channel = 0;
    uint32_t number = 0;
    std::string_view what;
    if (!splitName(file, channel, number, what)) continue;
    if (what == "label") {
      found[{channel, number}].first = std::string(trim(content).substr(0, kMaxLabel));
    } else if (what == "input") {
      const std::string_view t = trim(content);
      int64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      auto& slot = found[{channel, number}];
      if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) slot.second = v;
    }
  }
  chip.kind = std::string(chipKind(chip.name));
  for (const auto& [key, entry] : found) {
    const auto& [channel, number] = key;
    if (!entry.second) continue;
    const Channel& ch = kChannels[channel];
    SensorReading r;
    r.type = std::string(ch.type);
    r.label = entry.first.empty() ? std::string(ch.prefix) + std::to_string(number) : entry.first;
    r.unit = std::string(ch.unit);
    r.value = static_cast<double>(*entry.second) * ch.scale;
    chip.readings.push_back(std::move(r));
  }
  return chip;
}

std::string_view chipKind(std::string_view n) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kKinds{{
      {"coretemp", "cpu"},
      {"k10temp", "cpu"},
      {"k8temp", "cpu"},
      {"zenpower", "cpu"},
      {"cpu_thermal", "cpu"},
      {"nvme", "storage"},
      {"drivetemp", "storage"},
      {"amdgpu", "gpu"},
      {"radeon", "gpu"},
      {"nouveau", "gpu"},
      {"i915", "gpu"},
      {"jc42", "memory"},
      {"spd5118", "memory"},
  }};
  for (const auto& [name, kind] : kKinds) {
    if (n == name) return kind;
  }
  // PHY sensors are named after their bus address ("mdio…", "…phy…").
  if (n.find("phy") != std::string_view::npos || n.starts_with("mdio")) return "network";
  return "mainboard";
}

}  // namespace kavro::host::hwmon
