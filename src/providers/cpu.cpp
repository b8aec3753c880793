#include "providers/cpu.h"

#include <string>
#include <vector>

#include "providers/host_metric.h"

namespace kavro::providers {

Result<MetricList> CpuProvider::Collect(Context& ctx) {
  if (auto err = ctx.err()) return fail(*err);
  auto pct = hs_.cpuPercent();
  if (!pct) return fail(pct.error());
  if (pct->empty()) return MetricList{};
  auto ts = nowTs();
  MetricList out{hostMetric(wire::fig::kCpuUsage, pct->front(), ts)};
  if (perCpu_) {
    // A per-CPU failure never costs the total; that CPU set is left out.
    if (auto per = hs_.perCpuPercent()) {
      for (const auto& [index, share] : *per) {
        out.push_back(deviceMetric(wire::fig::kCpuUsage, std::to_string(index), share, ts));
      }
    }
  }
  return out;
}

}  // namespace kavro::providers
