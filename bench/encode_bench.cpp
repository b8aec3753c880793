// Encoding one metric (topic + JSON payload) against the same payload built
// with nlohmann::json. Counts heap allocations per encode as well.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>

#include "wire/encode.h"

namespace {
std::atomic<long> gAllocs{0};
}  // namespace

void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using kavro::wire::Metric;

Metric sample() {
  Metric m{.Device = "diskio",
           .Name = "read_bytes",
           .Value = 123456789.25,
           .Unit = "bytes",
           .Source = "hoststats"};
  m.Timestamp = std::chrono::system_clock::now();
  return m;
}

void BM_EncodeWire(benchmark::State& state) {
  const Metric m = sample();
  kavro::wire::Encoded out;
  const auto now = std::chrono::system_clock::now();
  long before = 0;
  for (auto _ : state) {
    (void)kavro::wire::encodeMetric(out, m, "metrics/$host/$device/$metric", "web01", now);
    benchmark::DoNotOptimize(out.payload.data());
    if (before == 0) before = gAllocs.load();  // first pass sizes the two strings
  }
  state.counters["allocs_per_encode"] = benchmark::Counter(
      static_cast<double>(gAllocs.load() - before) / std::max<int64_t>(1, state.iterations() - 1));
}
BENCHMARK(BM_EncodeWire);

void BM_EncodeNlohmann(benchmark::State& state) {
  const Metric m = sample();
  const long long ts = kavro::wire::unixMillis(*m.Timestamp);
  for (auto _ : state) {
    std::string topic = "metrics/web01/" + m.Device + "/" + m.Name;
    nlohmann::ordered_json j;
    j["value"] = m.Value;
    j["ts"] = ts;
    j["unit"] = m.Unit;
    j["source"] = m.Source;
    std::string payload = j.dump();
    benchmark::DoNotOptimize(payload.data());
    benchmark::DoNotOptimize(topic.data());
  }
}
BENCHMARK(BM_EncodeNlohmann);

}  // namespace

BENCHMARK_MAIN();
