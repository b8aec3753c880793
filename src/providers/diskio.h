// Disk I/O provider: seven cumulative counters summed over every disk the
// facility reports, or none when it reports none. Any facility error is the
// provider's error. The context is not consulted.
#pragma once

#include <string_view>

#include "host/host_stats.h"
#include "providers/provider.h"

namespace kavro::providers {

class DiskIOProvider final : public Provider {
 public:
  explicit DiskIOProvider(host::HostStats& hs) : hs_(hs) {}
  std::string_view Name() const override { return "diskio"; }
  Result<MetricList> Collect(Context& ctx) override;

 private:
  host::HostStats& hs_;
};

}  // namespace kavro::providers
