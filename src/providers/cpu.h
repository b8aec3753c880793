// CPU provider: one metric, cpu/usage in pct, the busy share of all
// processors since the previous call (the first call: since the facility
// took its baseline). The only host provider that looks at the context: an
// expired one is returned as the error and the baseline is left alone.
// With `perCpu`, also cpu_<N>/usage for each logical CPU N, from a baseline
// of its own.
#pragma once

#include <string_view>

#include "host/host_stats.h"
#include "providers/provider.h"

namespace kavro::providers {

class CpuProvider final : public Provider {
 public:
  explicit CpuProvider(host::HostStats& hs, bool perCpu = false) : hs_(hs), perCpu_(perCpu) {}
  std::string_view Name() const override { return "cpu"; }
  Result<MetricList> Collect(Context& ctx) override;

 private:
  host::HostStats& hs_;
  const bool perCpu_;
};

}  // namespace kavro::providers
