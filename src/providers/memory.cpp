#include "providers/memory.h"

#include "providers/host_metric.h"

namespace kavro::providers {

Result<MetricList> MemoryProvider::Collect(Context&) {
  auto vm = hs_.virtualMemory();
  if (!vm) return fail(vm.error());
  auto swap = hs_.swapMemory();  // its failure only leaves the swap rows out
  auto ts = nowTs();
  using namespace wire::fig;
  MetricList out;
  out.reserve(6);
  out.push_back(hostMetric(kMemUsed, asValue(vm->used), ts));
  out.push_back(hostMetric(kMemTotal, asValue(vm->total), ts));
  out.push_back(hostMetric(kMemUsage, vm->usedPercent, ts));
  if (swap) {
    out.push_back(hostMetric(kSwapUsed, asValue(swap->used), ts));
    out.push_back(hostMetric(kSwapTotal, asValue(swap->total), ts));
    out.push_back(hostMetric(kSwapUsage, swap->usedPercent, ts));
  }
  return out;
}

}  // namespace kavro::providers
