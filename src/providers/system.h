// System provider: load1/5/15, uptime, boot_time and processes, each row
// present only when its query answered. It never fails: with nothing
// answering it returns an empty list. The timestamp is read before the
// queries. The context is not consulted.
#pragma once

#include <string_view>

#include "host/host_stats.h"
#include "providers/provider.h"

namespace kavro::providers {

class SystemProvider final : public Provider {
 public:
  explicit SystemProvider(host::HostStats& hs) : hs_(hs) {}
  std::string_view Name() const override { return "system"; }
  Result<MetricList> Collect(Context& ctx) override;

 private:
  host::HostStats& hs_;
};

}  // namespace kavro::providers
