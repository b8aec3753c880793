// The six host providers: cpu, memory, disk, diskio, netio, system.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/host_stats.h"
#include "providers/provider.h"

namespace kavro::providers {

struct HostProviderOptions {
  // The `per_device` kinds: cpu, disk, diskio, net.
  std::vector<std::string> perDevice;
  // The disk paths are the default ones: per-volume figures then cover every
  // fixed volume the facility lists, not only the configured path.
  bool defaultDiskPaths = false;
};

// In list order: cpu, memory, disk (given `diskPaths`), diskio, netio, system.
std::vector<std::unique_ptr<Provider>> makeHostProviders(host::HostStats& hs,
                                                         std::vector<std::string> diskPaths,
                                                         const HostProviderOptions& opts = {});

}  // namespace kavro::providers
