#include "providers/netio.h"

#include <string>
#include <vector>

namespace kavro::providers {

namespace {

void addCounters(const host::NetIOCounters& n, std::string_view part, wire::SystemTime ts,
                 MetricList& out) {
  auto add = [&](size_t f, uint64_t v) {
    out.push_back(part.empty() ? hostMetric(f, asValue(v), ts)
                               : deviceMetric(f, part, asValue(v), ts));
  };
  using namespace wire::fig;
  add(kNetBytesIn, n.bytesRecv);
  add(kNetBytesOut, n.bytesSent);
  add(kNetPacketsIn, n.packetsRecv);
  add(kNetPacketsOut, n.packetsSent);
  add(kNetErrorsIn, n.errIn);
  add(kNetErrorsOut, n.errOut);
  add(kNetDropsIn, n.dropIn);
  add(kNetDropsOut, n.dropOut);
}

}  // namespace

Result<MetricList> NetIOProvider::Collect(Context&) {
  if (!perInterface_) {
    auto n = hs_.netIOCounters();
    if (!n) return fail(n.error());
    MetricList out;
    out.reserve(8);
    addCounters(*n, "", nowTs(), out);
    return out;
  }
  // One reading serves the totals and the interfaces, so they agree.
  auto rows = hs_.netIOCountersPerInterface();
  if (!rows) return fail(rows.error());
  host::NetIOCounters sum;
  std::vector<std::string> raw;
  std::vector<const host::NetInterfaceCounters*> shown;
  for (const auto& r : *rows) {
    sum.bytesRecv += r.counters.bytesRecv;
    sum.bytesSent += r.counters.bytesSent;
    sum.packetsRecv += r.counters.packetsRecv;
    sum.packetsSent += r.counters.packetsSent;
    sum.errIn += r.counters.errIn;
    sum.errOut += r.counters.errOut;
    sum.dropIn += r.counters.dropIn;
    sum.dropOut += r.counters.dropOut;
    if (r.loopback) continue;
    raw.push_back(r.name);
    shown.push_back(&r);
  }
  auto ts = nowTs();
  MetricList out;
  out.reserve(8 * (shown.size() + 1));
  addCounters(sum, "", ts, out);
  const auto parts = wire::devicePartsFor(raw);
  for (size_t i = 0; i < shown.size(); ++i) addCounters(shown[i]->counters, parts[i], ts, out);
  figures_.update(out);
  return out;
}

}  // namespace kavro::providers
