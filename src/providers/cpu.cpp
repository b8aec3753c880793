#include "providers/cpu.h"

#include "providers/host_metric.h"

namespace kavro::providers {

Result<MetricList> CpuProvider::Collect(Context& ctx) {
  if (auto err = ctx.err()) return fail(*err);
  auto pct = hs_.cpuPercent();
  if (!pct) return fail(pct.error());
  if (pct->empty()) return MetricList{};
  return MetricList{hostMetric("cpu", "usage", pct->front(), "pct", nowTs())};
}

}  // namespace kavro::providers
