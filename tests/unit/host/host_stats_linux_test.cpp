// The Linux HostStats against fixture /proc trees (tests/testdata/proc/<case>):
// "basic" holds one of each file, "garbage" garbled versions, "missing" none.
#include "host/host_stats_linux.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace kavro::host {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
  return std::string(KAVRO_TESTDATA) + "/proc/" + name;
}

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A scratch /proc tree that a test can rewrite between calls.
class TempProc {
 public:
  TempProc() {
    std::string tmpl = (fs::temp_directory_path() / "kavro-proc-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  }
  ~TempProc() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const std::string& path() const { return dir_; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ + "/" + name, std::ios::trunc) << text;
  }
  void remove(const std::string& name) const { fs::remove(dir_ + "/" + name); }

 private:
  std::string dir_;
};

TEST(LinuxHostStats, BasicTree) {
  auto hs = newLinuxHostStats(fixture("basic"), fixture("basic") + "/sys");

  auto vm = hs->virtualMemory();
  ASSERT_TRUE(vm) << vm.error().message();
  EXPECT_EQ(vm->total, 16384000ull * 1024);
  EXPECT_EQ(vm->available, 4096000ull * 1024);
  EXPECT_EQ(vm->used, 12288000ull * 1024);
  EXPECT_DOUBLE_EQ(vm->usedPercent, 75);

  auto sw = hs->swapMemory();
  ASSERT_TRUE(sw) << sw.error().message();
  EXPECT_EQ(sw->total, 2097148ull * 1024);
  EXPECT_EQ(sw->used, 1048574ull * 1024);
  EXPECT_DOUBLE_EQ(sw->usedPercent, 50);

  auto net = hs->netIOCounters();
  ASSERT_TRUE(net) << net.error().message();
  EXPECT_EQ(net->bytesRecv, 1501000u);
  EXPECT_EQ(net->bytesSent, 271000u);
  EXPECT_EQ(net->packetsRecv, 4810u);
  EXPECT_EQ(net->packetsSent, 3110u);
  EXPECT_EQ(net->errIn, 3u);
  EXPECT_EQ(net->errOut, 6u);
  EXPECT_EQ(net->dropIn, 8u);
  EXPECT_EQ(net->dropOut, 2u);

  auto load = hs->loadAvg();
  ASSERT_TRUE(load);
  EXPECT_DOUBLE_EQ(load->load1, 0.52);
  EXPECT_DOUBLE_EQ(load->load5, 1.25);
  EXPECT_DOUBLE_EQ(load->load15, 2.0);

  auto up = hs->uptimeSeconds();
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, 12345u);  // 12345.67 truncated

  int64_t before = nowMs();
  auto boot = hs->bootTimeSeconds();
  int64_t after = nowMs();
  ASSERT_TRUE(boot);
  EXPECT_GE(static_cast<int64_t>(*boot), (before - 12345670) / 1000);
  EXPECT_LE(static_cast<int64_t>(*boot), (after - 12345670) / 1000);

  auto pids = hs->pids();
  ASSERT_TRUE(pids);
  EXPECT_EQ(*pids, (std::vector<int32_t>{1, 42, 1234}));
}

// Whole disks only, whether sysfs is there to ask or the naming rule decides.
TEST(LinuxHostStats, DiskCountersOfWholeDisksOnly) {
  for (std::string sysRoot : {fixture("basic") + "/sys", fixture("basic") + "/no-such-sys"}) {
    auto hs = newLinuxHostStats(fixture("basic"), sysRoot);
    auto disks = hs->diskIOCounters();
    ASSERT_TRUE(disks) << disks.error().message();
    std::set<std::string> names;
    for (const auto& d : *disks) names.insert(d.name);
    EXPECT_EQ(names, (std::set<std::string>{"sda", "nvme0n1"})) << sysRoot;
  }
}

// A disk the naming rule would take is still left out when sysfs does not list it.
TEST(LinuxHostStats, SysfsDecidesOverNames) {
  TempProc t;
  ASSERT_FALSE(t.path().empty());
  t.write("diskstats",
          "8 0 sda 1 0 2 3 4 0 5 6 0 7 8\n8 16 sdb 1 0 2 3 4 0 5 6 0 7 8\n"
          "8 1 weird9 1 0 2 3 4 0 5 6 0 7 8\n");
  fs::create_directories(t.path() + "/sys/block/sdb");
  fs::create_directories(t.path() + "/sys/block/weird9");
  auto disks = newLinuxHostStats(t.path(), t.path() + "/sys")->diskIOCounters();
  ASSERT_TRUE(disks);
  ASSERT_EQ(disks->size(), 2u);
  EXPECT_EQ((*disks)[0].name, "sdb");
  EXPECT_EQ((*disks)[1].name, "weird9");
}

TEST(LinuxHostStats, GarbageAndMissingFilesGiveErrorsNotFigures) {
  for (std::string name : {"garbage", "missing"}) {
    auto hs = newLinuxHostStats(fixture(name), fixture(name) + "/sys");
    auto cpu = hs->cpuPercent();
    ASSERT_FALSE(cpu) << name;
    EXPECT_NE(cpu.error().message(), "error getting times for cpu percent. lastTimes was nil");
    EXPECT_FALSE(hs->virtualMemory()) << name;
    EXPECT_FALSE(hs->swapMemory()) << name;
    EXPECT_FALSE(hs->diskIOCounters()) << name;
    EXPECT_FALSE(hs->netIOCounters()) << name;
    EXPECT_FALSE(hs->loadAvg()) << name;
    EXPECT_FALSE(hs->uptimeSeconds()) << name;
    EXPECT_FALSE(hs->bootTimeSeconds()) << name;
    auto pids = hs->pids();  // the directory itself is there, only without processes
    ASSERT_TRUE(pids) << name;
    EXPECT_TRUE(pids->empty());
  }
  auto missingFile = newLinuxHostStats(fixture("missing"))->loadAvg();
  ASSERT_FALSE(missingFile);
  EXPECT_NE(missingFile.error().message().find("loadavg"), std::string::npos);
  EXPECT_FALSE(newLinuxHostStats(fixture("no-such-root"))->pids());
}

TEST(LinuxHostStats, CpuShareAgainstTheBaselineTakenAtConstruction) {
  TempProc t;
  ASSERT_FALSE(t.path().empty());
  t.write("stat", "cpu 100 0 100 800 0 0 0 0 0 0\n");
  auto hs = newLinuxHostStats(t.path());
  // +300 busy (user 200, system 50, steal 50), +100 idle, +100 iowait.
  t.write("stat", "cpu 300 0 150 900 100 0 0 50 40 0\n");
  auto pct = hs->cpuPercent();
  ASSERT_TRUE(pct) << pct.error().message();
  ASSERT_EQ(pct->size(), 1u);
  EXPECT_DOUBLE_EQ(pct->front(), 60);
  pct = hs->cpuPercent();  // nothing happened since
  ASSERT_TRUE(pct);
  EXPECT_DOUBLE_EQ(pct->front(), 0);
}

TEST(LinuxHostStats, NoBaselineAtStartFailsOnceThenRecovers) {
  TempProc t;
  ASSERT_FALSE(t.path().empty());
  auto hs = newLinuxHostStats(t.path());  // no stat file: no baseline
  EXPECT_FALSE(hs->cpuPercent());         // still unreadable: the read error
  t.write("stat", "cpu 1 0 1 8\n");
  auto first = hs->cpuPercent();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "error getting times for cpu percent. lastTimes was nil");
  t.write("stat", "cpu 2 0 1 9\n");
  auto second = hs->cpuPercent();
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ(second->front(), 50);
}

TEST(LinuxHostStats, DiskUsageOfPaths) {
  auto hs = newLinuxHostStats("/proc");
  auto root = hs->diskUsage("/");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_GT(root->total, 0u);
  EXPECT_EQ(root->used, root->total - root->free);
  EXPECT_FALSE(hs->diskUsage("/no/such/path/for/kavro"));
  EXPECT_FALSE(hs->diskUsage(std::string("/\0etc", 5)));  // never measures "/" instead
  EXPECT_FALSE(hs->diskUsage(""));
}

// Memory hands its reading on to the swap query made right after it, once;
// any later swap query reads the file anew.
TEST(LinuxHostStats, SwapNeverReusesAReadingTwice) {
  TempProc t;
  ASSERT_FALSE(t.path().empty());
  auto meminfo = [&](int swapFreeKb) {
    t.write("meminfo", "MemTotal: 100 kB\nMemAvailable: 50 kB\nSwapTotal: 100 kB\nSwapFree: " +
                           std::to_string(swapFreeKb) + " kB\n");
  };
  meminfo(100);
  auto hs = newLinuxHostStats(t.path());
  ASSERT_TRUE(hs->virtualMemory());
  auto first = hs->swapMemory();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->used, 0u);
  meminfo(25);
  auto second = hs->swapMemory();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->used, 75u * 1024);
  t.remove("meminfo");
  EXPECT_FALSE(hs->swapMemory());
  EXPECT_FALSE(hs->virtualMemory());
}

TEST(LinuxHostStats, UptimeBeyondNowIsAnError) {
  TempProc t;
  ASSERT_FALSE(t.path().empty());
  t.write("uptime", "99999999999.00 1\n");
  auto hs = newLinuxHostStats(t.path());
  EXPECT_TRUE(hs->uptimeSeconds());
  EXPECT_FALSE(hs->bootTimeSeconds());
}

}  // namespace
}  // namespace kavro::host
