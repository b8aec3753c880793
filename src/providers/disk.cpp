#include "providers/disk.h"

#include <algorithm>
#include <cstdint>

namespace kavro::providers {

namespace {

double usagePct(uint64_t used, uint64_t total) {
  return total == 0 ? 0 : asValue(used) / asValue(total) * 100;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string volumeName(std::string_view path) {
  while (!path.empty() && isSeparator(path.front())) path.remove_prefix(1);
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  return path.empty() ? "root" : std::string(path);
}

Result<MetricList> DiskProvider::Collect(Context&) {
  if (paths_.empty()) return fail(kNoDiskPaths);
  uint64_t used = 0;
  uint64_t total = 0;
  bool answered = false;
  std::vector<std::pair<std::string, host::DiskUsage>> volumes;
  for (const std::string& p : paths_) {
    auto u = hs_.diskUsage(p);
    if (!u) continue;  // an unreachable path is simply not counted
    used += u->used;
    total += u->total;
    answered = true;
    if (perVolume_) volumes.emplace_back(p, *u);
  }
  if (!answered) return fail(kNoDiskUsage);
  auto ts = nowTs();
  MetricList out{hostMetric(wire::fig::kDiskUsed, asValue(used), ts),
                 hostMetric(wire::fig::kDiskTotal, asValue(total), ts),
                 hostMetric(wire::fig::kDiskUsage, usagePct(used, total), ts)};
  if (perVolume_) {
    addVolumes(volumes, ts, out);
    figures_.update(out);
  }
  return out;
}

void DiskProvider::addVolumes(const std::vector<std::pair<std::string, host::DiskUsage>>& answered,
                              wire::SystemTime ts, MetricList& out) {
  // One entry per volume name: a path given twice, or a configured drive
  // that is also a fixed one, is one device.
  std::vector<std::pair<std::string, host::DiskUsage>> vols;
  auto add = [&](const std::string& path, const host::DiskUsage& u) {
    std::string name = volumeName(path);
    if (std::none_of(vols.begin(), vols.end(), [&](const auto& v) { return v.first == name; })) {
      vols.emplace_back(std::move(name), u);
    }
  };
  for (const auto& [path, u] : answered) add(path, u);
  if (allFixed_) {
    if (auto fixed = hs_.fixedVolumes()) {
      for (const auto& path : *fixed) {
        if (auto u = hs_.diskUsage(path)) add(path, *u);
      }
    }
  }
  std::vector<std::string> raw;
  raw.reserve(vols.size());
  for (const auto& v : vols) raw.push_back(v.first);
  const auto parts = wire::devicePartsFor(raw);
  for (size_t i = 0; i < vols.size(); ++i) {
    const auto& u = vols[i].second;
    out.push_back(deviceMetric(wire::fig::kDiskUsed, parts[i], asValue(u.used), ts));
    out.push_back(deviceMetric(wire::fig::kDiskTotal, parts[i], asValue(u.total), ts));
    out.push_back(deviceMetric(wire::fig::kDiskUsage, parts[i], usagePct(u.used, u.total), ts));
  }
}

}  // namespace kavro::providers
