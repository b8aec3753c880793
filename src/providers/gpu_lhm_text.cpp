// The text rules of the sensor-tree reader: metric names, units, fields
// and the lower-casing they compare with.
#include <string>
#include <string_view>
#include <vector>

#include "providers/gpu_lhm_ascii.h"
#include "providers/gpu_lhm_parse.h"
#include "wire/utf8.h"

namespace kavro::providers::lhm {

using ascii::contains;
using ascii::lowerAscii;
using wire::spaceAt;

std::string normalizeMetricName(std::string_view text, std::string_view type) {
  const std::string t = lowerForMatch(type);
  const std::string x = lowerForMatch(text);
  auto has = [&](std::string_view s) { return contains(x, s); };
  if (t == "load") {
    if (has("gpu core")) return "usage";
    if (has("gpu memory")) return "vram_usage";
  } else if (t == "clock") {
    if (has("core")) return "clock";
    if (has("memory")) return "vram_clock";
  } else if (t == "power") {
    if (has("package") || has("chip")) return "power";
  } else if (t == "voltage") {
    if (has("core")) return "voltage";
  } else if (t == "smalldata") {
    if (has("used")) return "vram_used";
    if (has("free")) return "vram_free";
    if (has("total")) return "vram_total";
  } else if (t == "throughput") {
    if (has("pcie")) return "pcie_throughput";
  } else if (t == "temperature") {
    if (has("core") || has("gpu")) return "temp";
  }
  return "";
}

std::string getUnit(std::string_view type) {
  const std::string t = lowerForMatch(type);
  if (t == "load") return "pct";
  if (t == "clock") return "MHz";
  if (t == "power") return "W";
  if (t == "voltage") return "V";
  if (t == "smalldata") return "bytes";
  if (t == "throughput") return "bytes/s";
  if (t == "temperature") return "C";
  return "";
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t i = 0, start = 0;
  bool inField = false;
  while (i < s.size()) {
    std::size_t n = spaceAt(s, i);
    if (n > 0) {
      if (inField) fields.push_back(s.substr(start, i - start));
      inField = false;
      i += n;
    } else {
      if (!inField) start = i;
      inField = true;
      ++i;
    }
  }
  if (inField) fields.push_back(s.substr(start));
  return fields;
}

std::string lowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) == 0x84 &&
        static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      out.push_back('k');  // U+212A KELVIN SIGN
      i += 2;
      continue;
    }
    out.push_back(lowerAscii(s[i]));
  }
  return out;
}

}  // namespace kavro::providers::lhm
