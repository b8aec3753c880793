#include "providers/host_providers.h"

#include <algorithm>
#include <utility>

#include "providers/cpu.h"
#include "providers/disk.h"
#include "providers/diskio.h"
#include "providers/memory.h"
#include "providers/netio.h"
#include "providers/system.h"

namespace kavro::providers {

std::vector<std::unique_ptr<Provider>> makeHostProviders(host::HostStats& hs,
                                                         std::vector<std::string> diskPaths,
                                                         const HostProviderOptions& opts) {
  auto on = [&](std::string_view kind) {
    return std::find(opts.perDevice.begin(), opts.perDevice.end(), kind) != opts.perDevice.end();
  };
  std::vector<std::unique_ptr<Provider>> out;
  out.push_back(std::make_unique<CpuProvider>(hs, on("cpu")));
  out.push_back(std::make_unique<MemoryProvider>(hs));
  out.push_back(
      std::make_unique<DiskProvider>(hs, std::move(diskPaths), on("disk"), opts.defaultDiskPaths));
  out.push_back(std::make_unique<DiskIOProvider>(hs, on("diskio")));
  out.push_back(std::make_unique<NetIOProvider>(hs, on("net")));
  out.push_back(std::make_unique<SystemProvider>(hs));
  return out;
}

}  // namespace kavro::providers
