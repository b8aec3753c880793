// One process scan among 1,000 extra idle processes, against listing every
// process with `ps -e -o pid=,comm=`. Five of the idle processes match the
// two patterns (three "kvb-alpha", two "kvb-beta-worker"); the rest are
// named "kvb-idle". Both benchmarks report CPU seconds (user + system) as
// their time: the scan's own, and the whole ps process's from wait4().
//
//   cmake --preset bench && cmake --build --preset bench --target process_bench
//   build-bench/bench/process_bench --benchmark_repetitions=5 \
//       --benchmark_report_aggregates_only=true
//
// Every child asks the kernel to kill it when the benchmark ends, and the
// benchmark kills and reaps them all on its way out.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "host/host_stats.h"
#include "providers/process_provider.h"

extern char** environ;

namespace {

constexpr int kChildren = 1000;

class IdleChildren {
 public:
  IdleChildren() {
    pid_t parent = ::getpid();
    for (int i = 0; i < kChildren; ++i) {
      const char* name = i < 3 ? "kvb-alpha" : i < 5 ? "kvb-beta-worker" : "kvb-idle";
      pid_t pid = ::fork();
      if (pid < 0) {
        std::perror("fork");
        break;
      }
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        ::prctl(PR_SET_NAME, name);
        for (;;) ::pause();
      }
      pids_.push_back(pid);
    }
  }
  ~IdleChildren() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

double g_scanCpu = 0, g_psCpu = 0;
int64_t g_scans = 0, g_psRuns = 0;

void BM_ProcessScan(benchmark::State& state) {
  kavro::config::Config cfg;
  cfg.Host = "bench";
  cfg.ProcessNames = {"^kvb-alpha$", "kvb-beta"};
  auto& hs = kavro::host::systemHostStats();
  auto ctx = kavro::Context::background();
  size_t matched = 0, metrics = 0;
  for (auto _ : state) {
    // A fresh provider each time, so every scan also builds the "$info" rows.
    kavro::providers::ProcessProvider provider(cfg, hs);
    double before = processCpuSeconds();
    auto r = provider.Collect(*ctx);
    double cpu = processCpuSeconds() - before;
    state.SetIterationTime(cpu);
    g_scanCpu += cpu;
    ++g_scans;
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    std::set<std::string> devices;
    for (const auto& m : *r) devices.insert(m.Device);
    matched = devices.size();
    metrics = r->size();
  }
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["metrics"] = static_cast<double>(metrics);
  if (matched != 5) state.SkipWithError("expected five matching processes");
}
BENCHMARK(BM_ProcessScan)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PsListing(benchmark::State& state) {
  char arg0[] = "ps", arg1[] = "-e", arg2[] = "-o", arg3[] = "pid=,comm=";
  char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int err = posix_spawnp(&pid, "ps", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) {
      state.SkipWithError("cannot start ps");
      return;
    }
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("ps failed");
      return;
    }
    double cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
    state.SetIterationTime(cpu);
    g_psCpu += cpu;
    ++g_psRuns;
  }
}
BENCHMARK(BM_PsListing)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int status = 0;
  {
    IdleChildren children;
    if (children.size() != kChildren) {
      std::fprintf(stderr, "could only start %zu idle processes\n", children.size());
      status = 1;
    } else {
      benchmark::RunSpecifiedBenchmarks();
      if (g_scans > 0 && g_psRuns > 0) {
        double scan = g_scanCpu / static_cast<double>(g_scans);
        double ps = g_psCpu / static_cast<double>(g_psRuns);
        std::fprintf(stderr, "mean CPU per run: scan %.3f ms, ps %.3f ms, scan/ps %.2f\n",
                     scan * 1e3, ps * 1e3, scan / ps);
      }
    }
  }
  benchmark::Shutdown();
  return status;
}
