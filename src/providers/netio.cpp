#include "providers/netio.h"

#include "providers/host_metric.h"

namespace kavro::providers {

Result<MetricList> NetIOProvider::Collect(Context&) {
  auto n = hs_.netIOCounters();
  if (!n) return fail(n.error());
  auto ts = nowTs();
  return MetricList{hostMetric("net", "bytes_in", asValue(n->bytesRecv), "bytes", ts),
                    hostMetric("net", "bytes_out", asValue(n->bytesSent), "bytes", ts),
                    hostMetric("net", "packets_in", asValue(n->packetsRecv), "packets", ts),
                    hostMetric("net", "packets_out", asValue(n->packetsSent), "packets", ts),
                    hostMetric("net", "errors_in", asValue(n->errIn), "count", ts),
                    hostMetric("net", "errors_out", asValue(n->errOut), "count", ts),
                    hostMetric("net", "drops_in", asValue(n->dropIn), "count", ts),
                    hostMetric("net", "drops_out", asValue(n->dropOut), "count", ts)};
}

}  // namespace kavro::providers
