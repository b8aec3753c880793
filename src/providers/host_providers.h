// The six host providers: cpu, memory, disk, diskio, netio, system.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/host_stats.h"
#include "providers/provider.h"

namespace kavro::providers {

// In list order: cpu, memory, disk (given `diskPaths`), diskio, netio, system.
std::vector<std::unique_ptr<Provider>> makeHostProviders(host::HostStats& hs,
                                                         std::vector<std::string> diskPaths);

}  // namespace kavro::providers
