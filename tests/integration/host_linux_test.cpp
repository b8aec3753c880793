// The real Linux HostStats against independent reads of /proc, sysfs and
// statvfs taken around each query. Counters only grow, so a figure must lie
// between the reading before and the reading after.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/host_stats.h"
#include "host/host_stats_linux.h"
#include "support/subprocess.h"

namespace kavro::host {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint64_t meminfoKb(const std::string& key) {
  std::istringstream in(slurp("/proc/meminfo"));
  std::string k;
  uint64_t v = 0;
  std::string unit;
  while (in >> k >> v) {
    std::getline(in, unit);
    if (k == key + ":") return v;
  }
  ADD_FAILURE() << "no " << key;
  return 0;
}

struct NetSums {
  uint64_t rxBytes = 0, rxPackets = 0, txBytes = 0, txPackets = 0;
};

NetSums netDev() {
  std::istringstream in(slurp("/proc/net/dev"));
  std::string line;
  NetSums s;
  std::getline(in, line);
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line.substr(line.find(':') + 1));
    uint64_t v[16] = {};
    for (auto& x : v) f >> x;
    s.rxBytes += v[0];
    s.rxPackets += v[1];
    s.txBytes += v[8];
    s.txPackets += v[9];
  }
  return s;
}

double uptimeSeconds() {
  std::istringstream in(slurp("/proc/uptime"));
  double up = 0;
  in >> up;
  return up;
}

// Reads completed per device name.
std::map<std::string, uint64_t> diskReads() {
  std::istringstream in(slurp("/proc/diskstats"));
  std::map<std::string, uint64_t> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    uint64_t major, minor, reads;
    std::string name;
    if (f >> major >> minor >> name >> reads) out[name] = reads;
  }
  return out;
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class HostLinux : public ::testing::Test {
 protected:
  std::unique_ptr<HostStats> hs = newLinuxHostStats("/proc");
};

TEST_F(HostLinux, MemoryAndSwapMatchMeminfo) {
  auto vm = hs->virtualMemory();
  ASSERT_TRUE(vm) << vm.error().message();
  EXPECT_EQ(vm->total, meminfoKb("MemTotal") * 1024);
  uint64_t avail = meminfoKb("MemAvailable") * 1024;
  // Available memory moves between the two reads; a few percent is plenty.
  EXPECT_LT(std::max(vm->available, avail) - std::min(vm->available, avail), vm->total / 20);
  EXPECT_EQ(vm->used, vm->total - vm->available);
  EXPECT_NEAR(vm->usedPercent, 100.0 * vm->used / vm->total, 1e-9);

  auto sw = hs->swapMemory();
  ASSERT_TRUE(sw) << sw.error().message();
  EXPECT_EQ(sw->total, meminfoKb("SwapTotal") * 1024);
  EXPECT_LE(sw->used, sw->total);
}

TEST_F(HostLinux, RootVolumeMatchesStatvfs) {
  struct statvfs v;
  ASSERT_EQ(::statvfs("/", &v), 0);
  auto u = hs->diskUsage("/");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->total, uint64_t{v.f_blocks} * v.f_frsize);
  uint64_t freeBytes = uint64_t{v.f_bfree} * v.f_frsize;
  EXPECT_LT(std::max(u->free, freeBytes) - std::min(u->free, freeBytes), uint64_t{256} << 20);
}

TEST_F(HostLinux, NetworkCountersLieBetweenIndependentReads) {
  NetSums before = netDev();
  auto n = hs->netIOCounters();
  NetSums after = netDev();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_GE(n->bytesRecv, before.rxBytes);
  EXPECT_LE(n->bytesRecv, after.rxBytes);
  EXPECT_GE(n->packetsSent, before.txPackets);
  EXPECT_LE(n->packetsSent, after.txPackets);
  EXPECT_GE(n->bytesSent, before.txBytes);
  EXPECT_LE(n->bytesSent, after.txBytes);
}

TEST_F(HostLinux, LoadUptimeAndBootTime) {
  auto load = hs->loadAvg();
  ASSERT_TRUE(load) << load.error().message();
  EXPECT_GE(load->load1, 0);

  double before = uptimeSeconds();
  auto up = hs->uptimeSeconds();
  double after = uptimeSeconds();
  ASSERT_TRUE(up);
  EXPECT_GE(*up, static_cast<uint64_t>(before));
  EXPECT_LE(*up, static_cast<uint64_t>(after));

  auto boot = hs->bootTimeSeconds();
  ASSERT_TRUE(boot);
  auto up2 = hs->uptimeSeconds();
  ASSERT_TRUE(up2);
  // Both are truncated separately: within two seconds of now.
  EXPECT_LE(std::abs(static_cast<int64_t>(*boot + *up2) - nowSeconds()), 2);
}

TEST_F(HostLinux, ProcessListHoldsAFreshChild) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[1]);
    char c;
    (void)::read(pipefd[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(pipefd[0]);
  auto pids = hs->pids();
  ::close(pipefd[1]);
  int status = 0;
  ::waitpid(child, &status, 0);

  ASSERT_TRUE(pids) << pids.error().message();
  EXPECT_TRUE(std::is_sorted(pids->begin(), pids->end()));
  EXPECT_TRUE(std::adjacent_find(pids->begin(), pids->end()) == pids->end());
  EXPECT_TRUE(std::binary_search(pids->begin(), pids->end(), ::getpid()));
  EXPECT_TRUE(std::binary_search(pids->begin(), pids->end(), child));
}

TEST_F(HostLinux, DiskCountersAreWholeDisksWithGrowingCounts) {
  auto before = diskReads();
  auto disks = hs->diskIOCounters();
  auto after = diskReads();
  ASSERT_TRUE(disks) << disks.error().message();
  for (const DiskIOCounters& d : *disks) {
    std::string sysName = d.name;
    std::replace(sysName.begin(), sysName.end(), '/', '!');
    EXPECT_TRUE(std::filesystem::exists("/sys/block/" + sysName)) << d.name;
    EXPECT_FALSE(std::filesystem::exists("/sys/block/" + sysName + "/partition")) << d.name;
    EXPECT_GE(d.readCount, before[d.name]) << d.name;
    EXPECT_LE(d.readCount, after[d.name]) << d.name;
  }
}

TEST_F(HostLinux, CpuShareSeesOurOwnWork) {
  // Burn about 100 ms of CPU (bounded by 3 s of wall time) so that busy
  // ticks grow between the baseline and the call.
  auto wallLimit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  timespec t0{}, t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  volatile uint64_t sink = 0;
  do {
    for (int i = 0; i < 100000; ++i) sink = sink + i;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  } while ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000 < 100 &&
           std::chrono::steady_clock::now() < wallLimit);
  auto pct = hs->cpuPercent();
  ASSERT_TRUE(pct) << pct.error().message();
  ASSERT_EQ(pct->size(), 1u);
  EXPECT_GT(pct->front(), 0);
  EXPECT_LE(pct->front(), 100);
}

TEST(HostLinuxSystem, ProcessWideFacilityHasItsBaseline) {
  HostStats& a = systemHostStats();
  EXPECT_EQ(&a, &systemHostStats());
  auto pct = a.cpuPercent();  // the baseline was taken on first use
  ASSERT_TRUE(pct) << pct.error().message();
}

LoadAvg loadavgFile() {
  std::istringstream in(slurp("/proc/loadavg"));
  LoadAvg l;
  in >> l.load1 >> l.load5 >> l.load15;
  return l;
}

// The agent's one-shot dry run prints the 31 host metrics, with the names
// and units of the tables, and values that agree with /proc read around it.
TEST(HostLinuxAgent, DryRunOncePrintsTheHostMetrics) {
  using namespace std::chrono_literals;
  NetSums netBefore = netDev();
  double upBefore = uptimeSeconds();
  LoadAvg loadBefore = loadavgFile();
  auto r = kavro::testing::run({KAVRO_BINARY, "-config", "", "-dry-run-once", "-host", "box1"}, 60s,
                               {"KAVRO_HOST", "KAVRO_BROKER_URL"});
  NetSums netAfter = netDev();
  double upAfter = uptimeSeconds();
  LoadAvg loadAfter = loadavgFile();
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.exitCode, 0) << r.err;

  const std::regex line(
      R"re(publish topic=metrics/box1/(\w+)/(\w+) payload=\{"value":([^,]+),"ts":\d{13},"unit":"(\w+)","source":"hoststats"\})re");
  std::map<std::string, std::vector<std::string>> byDevice;  // "name unit" in print order
  std::map<std::string, double> value;
  for (const std::string& m : kavro::testing::logMessages(r.err)) {
    std::smatch g;
    if (!std::regex_search(m, g, line)) continue;
    byDevice[g[1]].push_back(g[2].str() + " " + g[4].str());
    value[g[1].str() + "/" + g[2].str()] = std::stod(g[3]);
  }
  using V = std::vector<std::string>;
  std::map<std::string, V> want = {
      {"cpu", V{"usage pct"}},
      {"mem", V{"used bytes", "total bytes", "usage pct"}},
      {"swap", V{"used bytes", "total bytes", "usage pct"}},
      {"disk", V{"used bytes", "total bytes", "usage pct"}},
      {"diskio", V{"read_bytes bytes", "write_bytes bytes", "read_ops ops", "write_ops ops",
                   "read_time_ms ms", "write_time_ms ms", "io_time_ms ms"}},
      {"net", V{"bytes_in bytes", "bytes_out bytes", "packets_in packets", "packets_out packets",
                "errors_in count", "errors_out count", "drops_in count", "drops_out count"}},
      {"system", V{"load1 load", "load5 load", "load15 load", "uptime seconds",
                   "boot_time unix_seconds", "processes count"}},
  };
  // diskio is absent on machines without a whole disk (some containers).
  if (!byDevice.contains("diskio")) want.erase("diskio");
  EXPECT_EQ(byDevice, want) << r.err;

  EXPECT_EQ(value["mem/total"], static_cast<double>(meminfoKb("MemTotal") * 1024));
  EXPECT_EQ(value["swap/total"], static_cast<double>(meminfoKb("SwapTotal") * 1024));
  struct statvfs v;
  ASSERT_EQ(::statvfs("/", &v), 0);
  EXPECT_EQ(value["disk/total"], static_cast<double>(uint64_t{v.f_blocks} * v.f_frsize));
  EXPECT_GE(value["net/bytes_in"], static_cast<double>(netBefore.rxBytes));
  EXPECT_LE(value["net/bytes_in"], static_cast<double>(netAfter.rxBytes));
  EXPECT_GE(value["system/uptime"], std::floor(upBefore));
  EXPECT_LE(value["system/uptime"], std::floor(upAfter));
  EXPECT_GE(value["system/load1"], std::min(loadBefore.load1, loadAfter.load1));
  EXPECT_LE(value["system/load1"], std::max(loadBefore.load1, loadAfter.load1));
  EXPECT_NEAR(value["system/boot_time"] + value["system/uptime"], nowSeconds(), 2);
  EXPECT_GE(value["cpu/usage"], 0);
  EXPECT_LE(value["cpu/usage"], 100);
}

}  // namespace
}  // namespace kavro::host
