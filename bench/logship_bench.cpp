// Log shipper costs: generating the Vector document, hashing a release-sized
// archive, and unpacking one from memory.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "logship/config_gen.h"
#include "logship/release.h"

namespace {

using namespace kavro;

void BM_GenerateConfig(benchmark::State& state) {
  config::Config cfg;
  cfg.EnableLogging = "windows_eventlog,docker";
  cfg.LoggingFiles = {"C:\\logs\\app\\*.log", "/var/log/syslog", "/srv/$svc/out.log"};
  cfg.LoggingAPIKey = "kv_live_8f3a2b1c";
  for (auto _ : state) {
    auto doc = logship::GenerateConfig(cfg, logship::Platform::Windows);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_GenerateConfig);

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

void BM_Sha256(benchmark::State& state) {
  const std::string data = randomBytes(size_t(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(logship::sha256Hex(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Sha256)->Arg(64)->Unit(benchmark::kMillisecond);

// A tar.gz shaped like the Linux release: one top directory, one large
// executable and a few small files.
std::string releaseLikeArchive(size_t exeBytes) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return la_ssize_t(n);
      },
      nullptr);
  auto add = [&](const std::string& name, const std::string& body) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, la_int64_t(body.size()));
    archive_write_header(a, e);
    archive_write_data(a, body.data(), body.size());
    archive_entry_free(e);
  };
  add("./vector-x86_64-unknown-linux-gnu/bin/vector", randomBytes(exeBytes));
  for (int i = 0; i < 20; ++i) {
    add("./vector-x86_64-unknown-linux-gnu/config/example" + std::to_string(i) + ".yaml",
        std::string(2000, 'x'));
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

void BM_UnpackTarGz(benchmark::State& state) {
  const std::string archive = releaseLikeArchive(size_t(state.range(0)) << 20);
  const auto dir = std::filesystem::temp_directory_path() / "kavro-unpack-bench";
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto st = logship::unpackArchive(archive, logship::ArchiveKind::TarGz, dir.string());
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(int64_t(state.iterations()) * (state.range(0) << 20));
}
BENCHMARK(BM_UnpackTarGz)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
