// Placeholder until the host statistics land.
#include "host/host_stats.h"

namespace kavro::host {
namespace {
class NoStats : public HostStats {
  Error e{"not implemented"};
 public:
  Result<std::vector<double>> cpuPercent() override { return fail(e); }
  Result<VirtualMemory> virtualMemory() override { return fail(e); }
  Result<SwapMemory> swapMemory() override { return fail(e); }
  Result<DiskUsage> diskUsage(const std::string&) override { return fail(e); }
  Result<std::vector<DiskIOCounters>> diskIOCounters() override { return fail(e); }
  Result<NetIOCounters> netIOCounters() override { return fail(e); }
  Result<LoadAvg> loadAvg() override { return fail(e); }
  Result<uint64_t> uptimeSeconds() override { return fail(e); }
  Result<uint64_t> bootTimeSeconds() override { return fail(e); }
  Result<std::vector<int32_t>> pids() override { return fail(e); }
  Result<std::unique_ptr<Process>> openProcess(int32_t) override { return fail(e); }
};
}  // namespace
HostStats& systemHostStats() {
  static NoStats s;
  return s;
}
}  // namespace kavro::host
