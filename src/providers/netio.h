// Network I/O provider: eight cumulative counters summed over every
// interface. Any facility error is the provider's error. The context is not
// consulted.
// With `perInterface`, also net_<interface>/... for every interface except
// loopback ones; the totals still count every interface, loopback included.
#pragma once

#include <string_view>

#include "host/host_stats.h"
#include "providers/host_metric.h"
#include "providers/provider.h"

namespace kavro::providers {

class NetIOProvider final : public Provider {
 public:
  explicit NetIOProvider(host::HostStats& hs, bool perInterface = false)
      : hs_(hs), perInterface_(perInterface) {}
  std::string_view Name() const override { return "netio"; }
  Result<MetricList> Collect(Context& ctx) override;
  std::vector<Metric> takeRetiredMetrics() override { return figures_.take(); }

 private:
  host::HostStats& hs_;
  const bool perInterface_;
  DeviceFigures figures_{"net"};
};

}  // namespace kavro::providers
