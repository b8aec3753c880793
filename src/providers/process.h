// Per-process metrics for processes whose names match configured patterns.
#pragma once

#include <memory>

#include "config/config.h"
#include "host/host_stats.h"
#include "providers/provider.h"

namespace kavro::providers {

std::unique_ptr<Provider> newProcessProvider(const config::Config& cfg, host::HostStats& hs);

}  // namespace kavro::providers
