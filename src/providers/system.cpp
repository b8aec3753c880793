#include "providers/system.h"

#include "providers/host_metric.h"

namespace kavro::providers {

Result<MetricList> SystemProvider::Collect(Context&) {
  auto ts = nowTs();
  using namespace wire::fig;
  MetricList out;
  out.reserve(6);
  if (auto l = hs_.loadAvg()) {
    out.push_back(hostMetric(kSystemLoad1, l->load1, ts));
    out.push_back(hostMetric(kSystemLoad5, l->load5, ts));
    out.push_back(hostMetric(kSystemLoad15, l->load15, ts));
  }
  if (auto up = hs_.uptimeSeconds()) {
    out.push_back(hostMetric(kSystemUptime, asValue(*up), ts));
  }
  if (auto bt = hs_.bootTimeSeconds()) {
    out.push_back(hostMetric(kSystemBootTime, asValue(*bt), ts));
  }
  if (auto p = hs_.pids()) {
    out.push_back(hostMetric(kSystemProcesses, asValue(p->size()), ts));
  }
  return out;
}

}  // namespace kavro::providers
