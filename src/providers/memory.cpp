#include "providers/memory.h"

#include "providers/host_metric.h"

namespace kavro::providers {

Result<MetricList> MemoryProvider::Collect(Context&) {
  auto vm = hs_.virtualMemory();
  if (!vm) return fail(vm.error());
  auto swap = hs_.swapMemory();  // its failure only leaves the swap rows out
  auto ts = nowTs();
  MetricList out;
  out.reserve(6);
  out.push_back(hostMetric("mem", "used", asValue(vm->used), "bytes", ts));
  out.push_back(hostMetric("mem", "total", asValue(vm->total), "bytes", ts));
  out.push_back(hostMetric("mem", "usage", vm->usedPercent, "pct", ts));
  if (swap) {
    out.push_back(hostMetric("swap", "used", asValue(swap->used), "bytes", ts));
    out.push_back(hostMetric("swap", "total", asValue(swap->total), "bytes", ts));
    out.push_back(hostMetric("swap", "usage", swap->usedPercent, "pct", ts));
  }
  return out;
}

}  // namespace kavro::providers
