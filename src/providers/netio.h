// Network I/O provider: eight cumulative counters summed over every
// interface. Any facility error is the provider's error. The context is not
// consulted.
#pragma once

#include <string_view>

#include "host/host_stats.h"
#include "providers/provider.h"

namespace kavro::providers {

class NetIOProvider final : public Provider {
 public:
  explicit NetIOProvider(host::HostStats& hs) : hs_(hs) {}
  std::string_view Name() const override { return "netio"; }
  Result<MetricList> Collect(Context& ctx) override;

 private:
  host::HostStats& hs_;
};

}  // namespace kavro::providers
