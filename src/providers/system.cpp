#include "providers/system.h"

#include "providers/host_metric.h"

namespace kavro::providers {

Result<MetricList> SystemProvider::Collect(Context&) {
  auto ts = nowTs();
  MetricList out;
  out.reserve(6);
  if (auto l = hs_.loadAvg()) {
    out.push_back(hostMetric("system", "load1", l->load1, "load", ts));
    out.push_back(hostMetric("system", "load5", l->load5, "load", ts));
    out.push_back(hostMetric("system", "load15", l->load15, "load", ts));
  }
  if (auto up = hs_.uptimeSeconds()) {
    out.push_back(hostMetric("system", "uptime", asValue(*up), "seconds", ts));
  }
  if (auto bt = hs_.bootTimeSeconds()) {
    out.push_back(hostMetric("system", "boot_time", asValue(*bt), "unix_seconds", ts));
  }
  if (auto p = hs_.pids()) {
    out.push_back(hostMetric("system", "processes", asValue(p->size()), "count", ts));
  }
  return out;
}

}  // namespace kavro::providers
