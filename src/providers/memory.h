// Memory provider: mem used/total/usage, then swap used/total/usage when
// the swap query answers. A failed swap query is not an error; a failed
// memory query is. The context is not consulted.
#pragma once

#include <string_view>

#include "host/host_stats.h"
#include "providers/provider.h"

namespace kavro::providers {

class MemoryProvider final : public Provider {
 public:
  explicit MemoryProvider(host::HostStats& hs) : hs_(hs) {}
  std::string_view Name() const override { return "memory"; }
  Result<MetricList> Collect(Context& ctx) override;

 private:
  host::HostStats& hs_;
};

}  // namespace kavro::providers
