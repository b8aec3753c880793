// Hardware sensors from the OS (Linux: /sys/class/hwmon): temperatures,
// fans, voltages and power of the chips whose kind is listed in the
// `hardware` setting. Each chip of a listed kind is a device "<kind><N>",
// numbered per kind in the facility's order, and each reading its own
// metric "<type>_<label>" made topic-safe by wire::devicePartsFor, source
// "hwmon". The context is not consulted.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host_stats.h"
#include "providers/provider.h"

namespace kavro::providers {

inline constexpr std::string_view kHwmonSource = "hwmon";

class HwmonProvider final : public Provider {
 public:
  HwmonProvider(host::HostStats& hs, std::vector<std::string> kinds)
      : hs_(hs), kinds_(std::move(kinds)) {}
  std::string_view Name() const override { return "hwmon"; }
  Result<MetricList> Collect(Context& ctx) override;

 private:
  host::HostStats& hs_;
  const std::vector<std::string> kinds_;
};

// The metrics of a list of chips, as HwmonProvider publishes them.
MetricList hwmonMetrics(const std::vector<host::SensorChip>& chips,
                        const std::vector<std::string>& kinds, wire::SystemTime ts);

}  // namespace kavro::providers
