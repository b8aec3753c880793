#include "providers/disk.h"

#include <cstdint>

#include "providers/host_metric.h"

namespace kavro::providers {

Result<MetricList> DiskProvider::Collect(Context&) {
  if (paths_.empty()) return fail(kNoDiskPaths);
  uint64_t used = 0;
  uint64_t total = 0;
  bool answered = false;
  for (const std::string& p : paths_) {
    auto u = hs_.diskUsage(p);
    if (!u) continue;  // an unreachable path is simply not counted
    used += u->used;
    total += u->total;
    answered = true;
  }
  if (!answered) return fail(kNoDiskUsage);
  auto ts = nowTs();
  double pct = total == 0 ? 0 : asValue(used) / asValue(total) * 100;
  return MetricList{hostMetric("disk", "used", asValue(used), "bytes", ts),
                    hostMetric("disk", "total", asValue(total), "bytes", ts),
                    hostMetric("disk", "usage", pct, "pct", ts)};
}

}  // namespace kavro::providers
