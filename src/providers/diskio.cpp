#include "providers/diskio.h"

#include "providers/host_metric.h"

namespace kavro::providers {

Result<MetricList> DiskIOProvider::Collect(Context&) {
  auto disks = hs_.diskIOCounters();
  if (!disks) return fail(disks.error());
  if (disks->empty()) return MetricList{};
  host::DiskIOCounters s;
  for (const host::DiskIOCounters& d : *disks) {
    s.readBytes += d.readBytes;
    s.writeBytes += d.writeBytes;
    s.readCount += d.readCount;
    s.writeCount += d.writeCount;
    s.readTimeMs += d.readTimeMs;
    s.writeTimeMs += d.writeTimeMs;
    s.ioTimeMs += d.ioTimeMs;
  }
  auto ts = nowTs();
  return MetricList{hostMetric("diskio", "read_bytes", asValue(s.readBytes), "bytes", ts),
                    hostMetric("diskio", "write_bytes", asValue(s.writeBytes), "bytes", ts),
                    hostMetric("diskio", "read_ops", asValue(s.readCount), "ops", ts),
                    hostMetric("diskio", "write_ops", asValue(s.writeCount), "ops", ts),
                    hostMetric("diskio", "read_time_ms", asValue(s.readTimeMs), "ms", ts),
                    hostMetric("diskio", "write_time_ms", asValue(s.writeTimeMs), "ms", ts),
                    hostMetric("diskio", "io_time_ms", asValue(s.ioTimeMs), "ms", ts)};
}

}  // namespace kavro::providers
