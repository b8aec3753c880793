// Disk-usage provider: disk used/total/usage summed over the configured
// paths that answer, in configuration order, without de-duplication (two
// paths on one volume count it twice). Paths that fail are left out
// silently; errors only when none is configured or none answers. The
// context is not consulted.
//
// With `perVolume`, also disk_<volume>/used, total and usage for each
// distinct path that answers (and, with `allFixed`, each fixed volume the
// facility lists), the volume named after its path: "/" is "root", "/srv/x"
// is "srv_x", "C:\" is "C:".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host_stats.h"
#include "providers/host_metric.h"
#include "providers/provider.h"

namespace kavro::providers {

inline constexpr const char* kNoDiskPaths = "disk paths not configured";
inline constexpr const char* kNoDiskUsage = "no disk usage data available";

// The raw device name of a volume path (see above).
std::string volumeName(std::string_view path);

class DiskProvider final : public Provider {
 public:
  DiskProvider(host::HostStats& hs, std::vector<std::string> paths, bool perVolume = false,
               bool allFixed = false)
      : hs_(hs), paths_(std::move(paths)), perVolume_(perVolume), allFixed_(allFixed) {}
  std::string_view Name() const override { return "disk"; }
  Result<MetricList> Collect(Context& ctx) override;
  std::vector<Metric> takeRetiredMetrics() override { return figures_.take(); }

 private:
  void addVolumes(const std::vector<std::pair<std::string, host::DiskUsage>>& answered,
                  wire::SystemTime ts, MetricList& out);

  host::HostStats& hs_;
  const std::vector<std::string> paths_;
  const bool perVolume_;
  const bool allFixed_;
  DeviceFigures figures_{"disk"};
};

}  // namespace kavro::providers
