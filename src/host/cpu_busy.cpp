#include "host/cpu_busy.h"

#include <algorithm>
#include <utility>

namespace kavro::host {

double busyShare(const CpuSample& prev, const CpuSample& cur) {
  if (cur.busy <= prev.busy) return 0;
  if (cur.all <= prev.all) return 100;
  return std::clamp((cur.busy - prev.busy) / (cur.all - prev.all) * 100, 0.0, 100.0);
}

Result<double> CpuBaseline::swap(const CpuSample& cur) {
  std::lock_guard lk(mu_);
  std::optional<CpuSample> prev = std::exchange(last_, cur);
  if (!prev) return fail(kNoCpuBaseline);
  return busyShare(*prev, cur);
}

}  // namespace kavro::host
