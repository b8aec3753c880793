// The durable store alone: one cycle's append (written and flushed to the
// disk), and one window taken and acknowledged, as the drain does it.
//
//   cmake --preset default -DKAVRO_BUILD_BENCH=ON && cmake --build build --target store_bench
//   build/bench/store_bench
//   build/bench/store_bench fill <dir> [mb]   # a store full to the bound, for
//   bench/offline-store.sh
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "publish/store_drain.h"
#include "store/offline_store.h"

namespace {

namespace fs = std::filesystem;
using kavro::store::Outgoing;

// One cycle of the six host providers at their usual sizes (31 messages).
struct Cycle {
  std::vector<std::string> topics, payloads;
  std::vector<Outgoing> batch;
  explicit Cycle(int64_t ts) {
    const char* names[] = {
        "cpu/usage",         "mem/used",         "mem/total",           "mem/usage",
        "swap/used",         "swap/total",       "swap/usage",          "disk/used",
        "disk/total",        "disk/usage",       "diskio/read_bytes",   "diskio/write_bytes",
        "diskio/read_ops",   "diskio/write_ops", "diskio/read_time_ms", "diskio/write_time_ms",
        "diskio/io_time_ms", "netio/bytes_in",   "netio/bytes_out",     "netio/packets_in",
        "netio/packets_out", "netio/errors_in",  "netio/errors_out",    "netio/drops_in",
        "netio/drops_out",   "system/load1",     "system/load5",        "system/load15",
        "system/uptime",     "system/boot_time", "system/processes"};
    for (const char* n : names) {
      topics.push_back(fmt::format("metrics/bench-host/{}", n));
      payloads.push_back(
          fmt::format("{{\"value\":{},\"ts\":{},\"unit\":\"bytes\",\"source\":\"hoststats\"}}",
                      123456789.25, ts));
    }
    for (size_t i = 0; i < topics.size(); ++i) batch.push_back({topics[i], payloads[i]});
  }
};

void BM_AppendCycle(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / "kavro-store-bench";
  fs::remove_all(dir);
  auto store = kavro::store::openOfflineStore(dir.string(), 64u << 20);
  Cycle cycle(1'700'000'000'000);
  for (auto _ : state) store->append(cycle.batch);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cycle.batch.size()));
  store.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_AppendCycle)->Unit(benchmark::kMicrosecond);

void BM_TakeAndAckWindow(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / "kavro-store-bench";
  fs::remove_all(dir);
  auto store = kavro::store::openOfflineStore(dir.string(), 64u << 20);
  Cycle cycle(1'700'000'000'000);
  for (int i = 0; i < 2000; ++i) store->append(cycle.batch);
  int64_t n = 0;
  for (auto _ : state) {
    auto w = store->take(kavro::publish::kDrainWindow);
    if (w.empty()) {
      state.PauseTiming();
      for (int i = 0; i < 2000; ++i) store->append(cycle.batch);
      state.ResumeTiming();
      continue;
    }
    for (const auto& m : w) store->ack(m.seq);
    store->persistAck();
    n += static_cast<int64_t>(w.size());
  }
  state.SetItemsProcessed(n);
  store.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_TakeAndAckWindow)->Unit(benchmark::kMicrosecond);

// Cycles 10 s apart, ending now, until the next one would pass the bound.
int fill(const std::string& dir, uint64_t mb) {
  auto store = kavro::store::openOfflineStore(dir, mb << 20);
  const int64_t cycleBytes = 31 * 125;
  const int64_t cycles = static_cast<int64_t>((mb << 20) / cycleBytes);
  int64_t ts = 1'700'000'000'000;
  uint64_t written = 0;
  for (int64_t i = 0; i < cycles * 2; ++i, ts += 10'000) {
    Cycle c(ts);
    store->append(c.batch);
    written += c.batch.size();
    if (store->takeDropped() > 0) break;
  }
  std::printf("%llu messages stored\n", static_cast<unsigned long long>(store->pending()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "fill") {
    return fill(argv[2], argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 64);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
