// One collection of all six host providers against the physical floor: only
// opening, reading and closing the raw sources those providers need, once
// each. Compare the CPU columns of the two in the same run, interleaved so
// that a busy machine weighs on both alike:
//   build/bench/host_bench --benchmark_filter='Collect|Floor' \
//     --benchmark_enable_random_interleaving=true --benchmark_repetitions=20 \
//     --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "core/context.h"
#include "host/host_stats.h"
#include "providers/host_providers.h"

namespace {

void BM_HostProvidersCollect(benchmark::State& state) {
  auto& hs = kavro::host::systemHostStats();
  auto providers = kavro::providers::makeHostProviders(hs, {"/"});
  auto ctx = kavro::Context::background();
  size_t metrics = 0;
  for (auto _ : state) {
    for (auto& p : providers) {
      auto r = p->Collect(*ctx);
      if (r) metrics += r->size();
      benchmark::DoNotOptimize(r);
    }
  }
  state.counters["metrics_per_cycle"] =
      static_cast<double>(metrics) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HostProvidersCollect);

// The same cycle with every per-device figure on (per CPU, volume, disk
// and interface); compare with BM_RawSourcesFloorPerDevice.
void BM_HostProvidersCollectPerDevice(benchmark::State& state) {
  auto& hs = kavro::host::systemHostStats();
  kavro::providers::HostProviderOptions opts;
  opts.perDevice = {"cpu", "disk", "diskio", "net"};
  auto providers = kavro::providers::makeHostProviders(hs, {"/"}, opts);
  auto ctx = kavro::Context::background();
  size_t metrics = 0;
  for (auto _ : state) {
    for (auto& p : providers) {
      auto r = p->Collect(*ctx);
      if (r) metrics += r->size();
      benchmark::DoNotOptimize(r);
    }
  }
  state.counters["metrics_per_cycle"] =
      static_cast<double>(metrics) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HostProvidersCollectPerDevice);

// One provider alone (list order: cpu memory disk diskio netio system), to
// see where a cycle's time goes.
void BM_HostProvider(benchmark::State& state) {
  auto providers = kavro::providers::makeHostProviders(kavro::host::systemHostStats(), {"/"});
  auto& p = providers.at(static_cast<size_t>(state.range(0)));
  state.SetLabel(std::string(p->Name()));
  auto ctx = kavro::Context::background();
  for (auto _ : state) {
    auto r = p->Collect(*ctx);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HostProvider)->DenseRange(0, 5);

void readRaw(const char* path) {
  static char buf[1 << 16];
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  benchmark::DoNotOptimize(buf);
}

void BM_RawSourcesFloor(benchmark::State& state) {
  for (auto _ : state) {
    readRaw("/proc/stat");
    readRaw("/proc/meminfo");
    struct statvfs v;
    benchmark::DoNotOptimize(::statvfs("/", &v));
    readRaw("/proc/diskstats");
    readRaw("/proc/net/dev");
    readRaw("/proc/loadavg");
    readRaw("/proc/uptime");
    if (DIR* d = ::opendir("/proc")) {
      while (const dirent* e = ::readdir(d)) benchmark::DoNotOptimize(e);
      ::closedir(d);
    }
  }
}
BENCHMARK(BM_RawSourcesFloor);

// The files a per-device cycle reads: the per-CPU shares keep a baseline of
// their own, so /proc/stat is read twice.
void BM_RawSourcesFloorPerDevice(benchmark::State& state) {
  for (auto _ : state) {
    readRaw("/proc/stat");
    readRaw("/proc/stat");
    readRaw("/proc/meminfo");
    struct statvfs v;
    benchmark::DoNotOptimize(::statvfs("/", &v));
    readRaw("/proc/diskstats");
    readRaw("/proc/net/dev");
    readRaw("/proc/loadavg");
    readRaw("/proc/uptime");
    if (DIR* d = ::opendir("/proc")) {
      while (const dirent* e = ::readdir(d)) benchmark::DoNotOptimize(e);
      ::closedir(d);
    }
  }
}
BENCHMARK(BM_RawSourcesFloorPerDevice);

void BM_RawFile(benchmark::State& state, const char* path) {
  for (auto _ : state) readRaw(path);
}
BENCHMARK_CAPTURE(BM_RawFile, stat, "/proc/stat");
BENCHMARK_CAPTURE(BM_RawFile, meminfo, "/proc/meminfo");
BENCHMARK_CAPTURE(BM_RawFile, diskstats, "/proc/diskstats");
BENCHMARK_CAPTURE(BM_RawFile, netdev, "/proc/net/dev");
BENCHMARK_CAPTURE(BM_RawFile, uptime, "/proc/uptime");

}  // namespace

BENCHMARK_MAIN();
