#include "providers/hwmon.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "providers/host_metric.h"
#include "wire/catalogue.h"

namespace kavro::providers {

MetricList hwmonMetrics(const std::vector<host::SensorChip>& chips,
                        const std::vector<std::string>& kinds, wire::SystemTime ts) {
  MetricList out;
  std::map<std::string, int> perKind;
  for (const auto& chip : chips) {
    // Numbered whether listed or not, so a device keeps its number when the
    // list changes.
    const int index = perKind[chip.kind]++;
    if (std::find(kinds.begin(), kinds.end(), chip.kind) == kinds.end()) continue;
    std::vector<std::string> raw;
    raw.reserve(chip.readings.size());
    for (const auto& r : chip.readings) raw.push_back(r.type + " " + r.label);
    const auto names = wire::devicePartsFor(raw);
    const std::string device = chip.kind + std::to_string(index);
    for (size_t i = 0; i < chip.readings.size(); ++i) {
      const auto& r = chip.readings[i];
      if (!std::isfinite(r.value)) continue;
      Metric m;
      m.Device = device;
      m.Name = names[i];
      m.Value = r.value;
      m.Unit = r.unit;
      m.Source = std::string(kHwmonSource);
      m.Timestamp = ts;
      out.push_back(std::move(m));
    }
  }
  return out;
}

Result<MetricList> HwmonProvider::Collect(Context&) {
  auto chips = hs_.hardwareSensors();
  if (!chips) return fail(chips.error());
  return hwmonMetrics(*chips, kinds_, nowTs());
}

}  // namespace kavro::providers
