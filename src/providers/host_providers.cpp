#include "providers/host_providers.h"

#include <utility>

#include "providers/cpu.h"
#include "providers/disk.h"
#include "providers/diskio.h"
#include "providers/memory.h"
#include "providers/netio.h"
#include "providers/system.h"

namespace kavro::providers {

std::vector<std::unique_ptr<Provider>> makeHostProviders(host::HostStats& hs,
                                                         std::vector<std::string> diskPaths) {
  std::vector<std::unique_ptr<Provider>> out;
  out.push_back(std::make_unique<CpuProvider>(hs));
  out.push_back(std::make_unique<MemoryProvider>(hs));
  out.push_back(std::make_unique<DiskProvider>(hs, std::move(diskPaths)));
  out.push_back(std::make_unique<DiskIOProvider>(hs));
  out.push_back(std::make_unique<NetIOProvider>(hs));
  out.push_back(std::make_unique<SystemProvider>(hs));
  return out;
}

}  // namespace kavro::providers
