#include "providers/diskio.h"

#include <string>
#include <vector>

namespace kavro::providers {

namespace {

void addCounters(const host::DiskIOCounters& c, std::string_view part, wire::SystemTime ts,
                 MetricList& out) {
  auto add = [&](size_t f, uint64_t v) {
    out.push_back(part.empty() ? hostMetric(f, asValue(v), ts)
                               : deviceMetric(f, part, asValue(v), ts));
  };
  using namespace wire::fig;
  add(kDiskioReadBytes, c.readBytes);
  add(kDiskioWriteBytes, c.writeBytes);
  add(kDiskioReadOps, c.readCount);
  add(kDiskioWriteOps, c.writeCount);
  add(kDiskioReadTimeMs, c.readTimeMs);
  add(kDiskioWriteTimeMs, c.writeTimeMs);
  add(kDiskioIoTimeMs, c.ioTimeMs);
}

}  // namespace

Result<MetricList> DiskIOProvider::Collect(Context&) {
  auto disks = hs_.diskIOCounters();
  if (!disks) return fail(disks.error());
  if (disks->empty()) {
    if (perDisk_) figures_.update({});
    return MetricList{};
  }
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
  MetricList out;
  out.reserve(perDisk_ ? 7 * (disks->size() + 1) : 7);
  addCounters(s, "", ts, out);
  if (perDisk_) {
    std::vector<std::string> raw;
    raw.reserve(disks->size());
    for (const auto& d : *disks) raw.push_back(d.name);
    const auto parts = wire::devicePartsFor(raw);
    for (size_t i = 0; i < disks->size(); ++i) addCounters((*disks)[i], parts[i], ts, out);
    figures_.update(out);
  }
  return out;
}

}  // namespace kavro::providers
