// CPU provider: one metric, cpu/usage in pct, the busy share of all
// processors since the previous call (the first call: since the facility
// took its baseline). The only host provider that looks at the context: an
// expired one is returned as the error and the baseline is left alone.
#pragma once

#include <string_view>

#include "host/host_stats.h"
#include "providers/provider.h"

namespace kavro::providers {

class CpuProvider final : public Provider {
 public:
  explicit CpuProvider(host::HostStats& hs) : hs_(hs) {}
  std::string_view Name() const override { return "cpu"; }
  Result<MetricList> Collect(Context& ctx) override;

 private:
  host::HostStats& hs_;
};

}  // namespace kavro::providers
