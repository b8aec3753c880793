// Publishing cost against a local mosquitto: the publisher sends N metrics in
// sequence, each waiting for its PUBACK, and the same N as one batch (all
// handed over, then the PUBACKs awaited), compared in the same run with
// `mosquitto_pub -q 1 --repeat N --repeat-delay 0`, which also waits for each
// PUBACK. All report wall time per message, and the paired rounds also CPU
// time per message: this process's (every thread of the publisher and the
// library; the broker is another process) against mosquitto_pub's, from
// wait4. mosquitto_pub's figures include its process start and connect,
// spread over N.
//
//   cmake -B build -DKAVRO_BUILD_BENCH=ON && cmake --build build --target mqtt_bench
//   build/bench/mqtt_bench
//
// Needs /usr/sbin/mosquitto and mosquitto_pub (Debian: mosquitto, mosquitto-clients).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_port.h"
#include "publish/mqtt_publisher.h"
#include "wire/metric.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr int kMessages = 2000;

pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// One broker for the whole run.
struct Broker {
  Broker() {
    port = kavro::bench::freeLoopbackPort();
    conf = "/tmp/kavro-mqtt-bench-" + std::to_string(::getpid()) + ".conf";
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                        << (::geteuid() == 0 ? "user root\n" : "") << "persistence false\n";
    pid = spawn({"/usr/sbin/mosquitto", "-c", conf});
    for (int i = 0; i < 200 && !accepting(port); ++i) std::this_thread::sleep_for(25ms);
  }
  ~Broker() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::remove(conf.c_str());
  }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port); }
  int port = 0;
  pid_t pid = -1;
  std::string conf;
};

Broker& broker() {
  static Broker b;
  return b;
}

std::unique_ptr<kavro::publish::MetricPublisher> makePublisher() {
  kavro::config::Config cfg;
  cfg.BrokerURL = broker().url();
  cfg.ClientID = "kavro-bench";
  cfg.Host = "bench";
  auto pub = kavro::publish::newMqttPublisher(cfg);
  return pub ? std::move(*pub) : nullptr;
}

double cpuSeconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of every thread of this process so far.
double processCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return cpuSeconds(ru);
}

// CPU seconds per message of the last publishBatch or mosquittoPub call.
double lastCpu = 0;

// Seconds per message for kMessages metrics, each waiting for its PUBACK; <0 on failure.
double publishMetrics(kavro::publish::MetricPublisher& pub) {
  kavro::wire::Metric m;
  m.Device = "cpu";
  m.Name = "usage";
  m.Value = 12.5;
  m.Unit = "pct";
  m.Source = "local";
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i) {
    if (!pub.PublishMetric(m)) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
         kMessages;
}

// Seconds per message for kMessages metrics handed over as one batch; <0 on failure.
double publishBatch(kavro::publish::MetricPublisher& pub) {
  kavro::wire::Metric m;
  m.Device = "cpu";
  m.Name = "usage";
  m.Value = 12.5;
  m.Unit = "pct";
  m.Source = "local";
  const std::vector<kavro::wire::Metric> batch(kMessages, m);
  const double cpu = processCpu();
  auto start = std::chrono::steady_clock::now();
  for (const auto& st : pub.PublishBatch(batch)) {
    if (!st) return -1;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  lastCpu = (processCpu() - cpu) / kMessages;
  return wall / kMessages;
}

// Seconds per message of one mosquitto_pub run sending kMessages; <0 on failure.
double mosquittoPub() {
  const std::string payload = R"({"value":12.5,"ts":1700000000000,"unit":"pct","source":"local"})";
  auto start = std::chrono::steady_clock::now();
  pid_t pid = spawn({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p",
                     std::to_string(broker().port), "-q", "1", "-t", "metrics/bench/cpu/usage",
                     "-m", payload, "--repeat", std::to_string(kMessages), "--repeat-delay", "0"});
  int status = 0;
  rusage ru{};
  if (pid <= 0 || ::wait4(pid, &status, 0, &ru) != pid || status != 0) return -1;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  lastCpu = cpuSeconds(ru) / kMessages;
  return wall / kMessages;
}

void BM_PublishMetricAcked(benchmark::State& state) {
  auto pub = makePublisher();
  if (!pub) return state.SkipWithError("no publisher");
  for (auto _ : state) {
    double t = publishMetrics(*pub);
    if (t < 0) return state.SkipWithError("publish failed");
    state.SetIterationTime(t);
  }
  pub->Close();
}
BENCHMARK(BM_PublishMetricAcked)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

void BM_PublishBatchAcked(benchmark::State& state) {
  auto pub = makePublisher();
  if (!pub) return state.SkipWithError("no publisher");
  for (auto _ : state) {
    double t = publishBatch(*pub);
    if (t < 0) return state.SkipWithError("publish failed");
    state.SetIterationTime(t);
  }
  pub->Close();
}
BENCHMARK(BM_PublishBatchAcked)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

void BM_MosquittoPubRepeat(benchmark::State& state) {
  for (auto _ : state) {
    double t = mosquittoPub();
    if (t < 0) return state.SkipWithError("mosquitto_pub failed");
    state.SetIterationTime(t);
  }
}
BENCHMARK(BM_MosquittoPubRepeat)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

// The three in turn, A B C A B C..., so drift of a shared machine hits all
// alike; "ratio" and "batch_ratio" are the medians of the per-round ratios
// of wall time (sequential publisher / mosquitto_pub, batch /
// mosquitto_pub), "batch_cpu_ratio" that of CPU time (batch / mosquitto_pub).
void BM_PairedRatio(benchmark::State& state) {
  auto pub = makePublisher();
  if (!pub) return state.SkipWithError("no publisher");
  std::vector<double> ratios, batchRatios, ours, batched, theirs;
  std::vector<double> batchCpu, theirCpu, cpuRatios;
  for (auto _ : state) {
    double a = publishMetrics(*pub);
    double c = publishBatch(*pub);
    const double cCpu = lastCpu;
    double b = mosquittoPub();
    if (a < 0 || b < 0 || c < 0) return state.SkipWithError("publish failed");
    batchCpu.push_back(cCpu);
    theirCpu.push_back(lastCpu);
    cpuRatios.push_back(cCpu / lastCpu);
    ours.push_back(a);
    batched.push_back(c);
    theirs.push_back(b);
    ratios.push_back(a / b);
    batchRatios.push_back(c / b);
  }
  pub->Close();
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["publisher_us"] = median(ours) * 1e6;
  state.counters["mosquitto_pub_us"] = median(theirs) * 1e6;
  state.counters["ratio"] = median(ratios);
  state.counters["batch_us"] = median(batched) * 1e6;
  state.counters["batch_ratio"] = median(batchRatios);
  state.counters["batch_cpu_us"] = median(batchCpu) * 1e6;
  state.counters["mosquitto_pub_cpu_us"] = median(theirCpu) * 1e6;
  state.counters["batch_cpu_ratio"] = median(cpuRatios);
}
BENCHMARK(BM_PairedRatio)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
