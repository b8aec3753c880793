// Disk I/O provider: seven cumulative counters summed over every disk the
// facility reports, or none when it reports none. Any facility error is the
// provider's error. The context is not consulted.
// With `perDisk`, also diskio_<disk>/... for each disk the sum counts
// (Linux: whole disks, "sda"; Windows: fixed volumes, "C:").
#pragma once

#include <string_view>

#include "host/host_stats.h"
#include "providers/host_metric.h"
#include "providers/provider.h"

namespace kavro::providers {

class DiskIOProvider final : public Provider {
 public:
  explicit DiskIOProvider(host::HostStats& hs, bool perDisk = false) : hs_(hs), perDisk_(perDisk) {}
  std::string_view Name() const override { return "diskio"; }
  Result<MetricList> Collect(Context& ctx) override;
  std::vector<Metric> takeRetiredMetrics() override { return figures_.take(); }

 private:
  host::HostStats& hs_;
  const bool perDisk_;
  DeviceFigures figures_{"diskio"};
};

}  // namespace kavro::providers
