// Disk-usage provider: disk used/total/usage summed over the configured
// paths that answer, in configuration order, without de-duplication (two
// paths on one volume count it twice). Paths that fail are left out
// silently; errors only when none is configured or none answers. The
// context is not consulted.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host_stats.h"
#include "providers/provider.h"

namespace kavro::providers {

inline constexpr const char* kNoDiskPaths = "disk paths not configured";
inline constexpr const char* kNoDiskUsage = "no disk usage data available";

class DiskProvider final : public Provider {
 public:
  DiskProvider(host::HostStats& hs, std::vector<std::string> paths)
      : hs_(hs), paths_(std::move(paths)) {}
  std::string_view Name() const override { return "disk"; }
  Result<MetricList> Collect(Context& ctx) override;

 private:
  host::HostStats& hs_;
  const std::vector<std::string> paths_;
};

}  // namespace kavro::providers
