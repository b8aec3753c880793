// The six host providers against a fake HostStats: selection, sums, names,
// units, timestamps and the failure rules.
#include "providers/host_providers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/host_stats.h"
#include "providers/cpu.h"
#include "providers/disk.h"
#include "providers/diskio.h"
#include "providers/memory.h"
#include "providers/netio.h"
#include "providers/system.h"

namespace kavro::providers {
namespace {

using host::DiskUsage;
using wire::SystemTime;

// Each figure is a Result the test sets; calls are counted and the time of
// the first query of the latest call is noted.
class FakeHostStats : public host::HostStats {
 public:
  Result<std::vector<double>> cpu = std::vector<double>{42.5};
  Result<host::VirtualMemory> vm = host::VirtualMemory{1000, 250, 750, 61};
  Result<host::SwapMemory> swap = host::SwapMemory{400, 100, 25};
  std::map<std::string, Result<DiskUsage>> disks;
  Result<std::vector<host::DiskIOCounters>> diskio = std::vector<host::DiskIOCounters>{};
  Result<host::NetIOCounters> net = host::NetIOCounters{1, 2, 3, 4, 5, 6, 7, 8};
  Result<host::LoadAvg> load = host::LoadAvg{0.5, 1.5, 2.5};
  Result<uint64_t> uptime = uint64_t{3600};
  Result<uint64_t> boot = uint64_t{1700000000};
  Result<std::vector<int32_t>> pidList = std::vector<int32_t>{1, 2, 3};
  int cpuCalls = 0;
  std::optional<SystemTime> lastQuery;

  Result<std::vector<double>> cpuPercent() override {
    ++cpuCalls;
    return note(cpu);
  }
  Result<host::VirtualMemory> virtualMemory() override { return note(vm); }
  Result<host::SwapMemory> swapMemory() override { return note(swap); }
  Result<DiskUsage> diskUsage(const std::string& p) override {
    auto it = disks.find(p);
    return note(it == disks.end() ? Result<DiskUsage>(fail("no such path")) : it->second);
  }
  Result<std::vector<host::DiskIOCounters>> diskIOCounters() override { return note(diskio); }
  Result<host::NetIOCounters> netIOCounters() override { return note(net); }
  Result<host::LoadAvg> loadAvg() override { return note(load); }
  Result<uint64_t> uptimeSeconds() override { return note(uptime); }
  Result<uint64_t> bootTimeSeconds() override { return note(boot); }
  Result<std::vector<int32_t>> pids() override { return note(pidList); }
  Result<std::unique_ptr<host::Process>> openProcess(int32_t) override { return fail("none"); }

  Result<std::vector<std::pair<uint32_t, double>>> perCpu =
      std::vector<std::pair<uint32_t, double>>{};
  Result<std::vector<host::NetInterfaceCounters>> ifaces =
      std::vector<host::NetInterfaceCounters>{};
  std::vector<std::string> fixed;
  Result<std::vector<std::pair<uint32_t, double>>> perCpuPercent() override { return perCpu; }
  Result<std::vector<host::NetInterfaceCounters>> netIOCountersPerInterface() override {
    return ifaces;
  }
  Result<std::vector<std::string>> fixedVolumes() override { return fixed; }

 private:
  template <class T>
  T note(const T& v) {
    lastQuery = std::chrono::system_clock::now();
    return v;
  }
};

struct Row {
  std::string device, name, unit;
  double value;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.device << "/" << r.name << "=" << r.value << " " << r.unit;
}

// The rows, after checking what every host metric shares: the Source tag,
// no topic or payload, and one timestamp for the whole call.
std::vector<Row> rows(const MetricList& ms) {
  std::vector<Row> out;
  for (const Metric& m : ms) {
    EXPECT_EQ(m.Source, "hoststats");
    EXPECT_TRUE(m.Topic.empty());
    EXPECT_EQ(m.Payload, nullptr);
    EXPECT_TRUE(m.Timestamp.has_value());
    EXPECT_EQ(m.Timestamp, ms.front().Timestamp);
    out.push_back({m.Device, m.Name, m.Unit, m.Value});
  }
  return out;
}

class HostProviders : public ::testing::Test {
 protected:
  FakeHostStats hs;
  ContextPtr ctx = Context::background();
};

TEST_F(HostProviders, NamesAndListOrder) {
  auto list = makeHostProviders(hs, {"/"});
  std::vector<std::string> names;
  for (const auto& p : list) names.emplace_back(p->Name());
  EXPECT_EQ(names,
            (std::vector<std::string>{"cpu", "memory", "disk", "diskio", "netio", "system"}));
}

TEST_F(HostProviders, CpuUsage) {
  CpuProvider p(hs);
  auto ms = p.Collect(*ctx);
  ASSERT_TRUE(ms);
  EXPECT_EQ(rows(*ms), (std::vector<Row>{{"cpu", "usage", "pct", 42.5}}));
  EXPECT_GE(*ms->front().Timestamp, *hs.lastQuery);  // read after the query
}

TEST_F(HostProviders, CpuErrorsAndEmptyList) {
  CpuProvider p(hs);
  hs.cpu = fail("error getting times for cpu percent. lastTimes was nil");
  auto e = p.Collect(*ctx);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "error getting times for cpu percent. lastTimes was nil");
  hs.cpu = std::vector<double>{};
  auto empty = p.Collect(*ctx);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(HostProviders, CpuWithExpiredContextMeasuresNothing) {
  CpuProvider p(hs);
  auto expired = Context::withTimeout(ctx, std::chrono::nanoseconds(0));
  auto e = p.Collect(*expired);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "context deadline exceeded");
  auto cancelled = Context::withCancel(ctx);
  cancelled->cancel();
  auto c = p.Collect(*cancelled);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "context canceled");
  EXPECT_EQ(hs.cpuCalls, 0);  // the baseline was not touched
}

// The other providers do not consult the context.
TEST_F(HostProviders, OnlyCpuLooksAtTheContext) {
  auto cancelled = Context::withCancel(ctx);
  cancelled->cancel();
  hs.disks.emplace("/", DiskUsage{100, 40, 60});
  for (auto& p : makeHostProviders(hs, {"/"})) {
    if (p->Name() == "cpu" || p->Name() == "diskio") continue;  // diskio: no disks, empty
    auto ms = p->Collect(*cancelled);
    ASSERT_TRUE(ms) << p->Name();
    EXPECT_FALSE(ms->empty()) << p->Name();
  }
}

TEST_F(HostProviders, MemoryWithAndWithoutSwap) {
  MemoryProvider p(hs);
  auto ms = p.Collect(*ctx);
  ASSERT_TRUE(ms);
  EXPECT_EQ(rows(*ms),
            (std::vector<Row>{{"mem", "used", "bytes", 750},
                              {"mem", "total", "bytes", 1000},
                              {"mem", "usage", "pct", 61},  // the system's figure as given
                              {"swap", "used", "bytes", 100},
                              {"swap", "total", "bytes", 400},
                              {"swap", "usage", "pct", 25}}));
  EXPECT_GE(*ms->front().Timestamp, *hs.lastQuery);

  hs.swap = fail("commit query failed");
  auto three = p.Collect(*ctx);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 3u);
  EXPECT_EQ(rows(*three).back(), (Row{"mem", "usage", "pct", 61}));

  hs.vm = fail("memory query failed");
  auto e = p.Collect(*ctx);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "memory query failed");
}

TEST_F(HostProviders, DiskSumsTheAnsweringPaths) {
  hs.disks.emplace("/", DiskUsage{1000, 400, 600});
  hs.disks.emplace("/data", DiskUsage{3000, 2400, 600});
  struct Case {
    std::vector<std::string> paths;
    std::optional<std::vector<Row>> want;  // nullopt: the error below
    std::string error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"/", "/data"},
            std::vector<Row>{{"disk", "used", "bytes", 1200},
                             {"disk", "total", "bytes", 4000},
                             {"disk", "usage", "pct", 30}},
            ""},
           // unreachable paths and a NUL byte are left out, no error
           {{"/gone", "/", std::string("/\0x", 3)},
            std::vector<Row>{{"disk", "used", "bytes", 600},
                             {"disk", "total", "bytes", 1000},
                             {"disk", "usage", "pct", 60}},
            ""},
           // the same volume twice counts twice; the share is unchanged
           {{"/", "/"},
            std::vector<Row>{{"disk", "used", "bytes", 1200},
                             {"disk", "total", "bytes", 2000},
                             {"disk", "usage", "pct", 60}},
            ""},
           {{"/gone", "/also-gone"}, std::nullopt, "no disk usage data available"},
           {{}, std::nullopt, "disk paths not configured"},
       }) {
    DiskProvider p(hs, c.paths);
    auto ms = p.Collect(*ctx);
    if (c.want) {
      ASSERT_TRUE(ms) << ms.error().message();
      EXPECT_EQ(rows(*ms), *c.want);
    } else {
      ASSERT_FALSE(ms);
      EXPECT_EQ(ms.error().message(), c.error);
    }
  }
}

TEST_F(HostProviders, DiskUsageOfAnEmptyVolumeIsZero) {
  hs.disks.emplace("/empty", DiskUsage{0, 0, 0});
  DiskProvider p(hs, {"/empty"});
  auto ms = p.Collect(*ctx);
  ASSERT_TRUE(ms);
  EXPECT_EQ(rows(*ms).back(), (Row{"disk", "usage", "pct", 0}));
}

TEST_F(HostProviders, DiskIOSumsEveryDisk) {
  DiskIOProvider p(hs);
  auto none = p.Collect(*ctx);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  hs.diskio = std::vector<host::DiskIOCounters>{{"sda", 100, 200, 1, 2, 10, 20, 30},
                                                {"nvme0n1", 1000, 2000, 3, 4, 5, 6, 7}};
  auto ms = p.Collect(*ctx);
  ASSERT_TRUE(ms);
  EXPECT_EQ(rows(*ms), (std::vector<Row>{{"diskio", "read_bytes", "bytes", 1100},
                                         {"diskio", "write_bytes", "bytes", 2200},
                                         {"diskio", "read_ops", "ops", 4},
                                         {"diskio", "write_ops", "ops", 6},
                                         {"diskio", "read_time_ms", "ms", 15},
                                         {"diskio", "write_time_ms", "ms", 26},
                                         {"diskio", "io_time_ms", "ms", 37}}));
  EXPECT_GE(*ms->front().Timestamp, *hs.lastQuery);

  hs.diskio = fail("volume query failed");
  EXPECT_FALSE(p.Collect(*ctx));
}

TEST_F(HostProviders, NetIO) {
  NetIOProvider p(hs);
  auto ms = p.Collect(*ctx);
  ASSERT_TRUE(ms);
  EXPECT_EQ(rows(*ms), (std::vector<Row>{{"net", "bytes_in", "bytes", 1},
                                         {"net", "bytes_out", "bytes", 2},
                                         {"net", "packets_in", "packets", 3},
                                         {"net", "packets_out", "packets", 4},
                                         {"net", "errors_in", "count", 5},
                                         {"net", "errors_out", "count", 6},
                                         {"net", "drops_in", "count", 7},
                                         {"net", "drops_out", "count", 8}}));
  hs.net = fail("GetIfEntry2: the parameter is incorrect");
  auto e = p.Collect(*ctx);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "GetIfEntry2: the parameter is incorrect");
}

TEST_F(HostProviders, SystemRowsArePresentWhenTheirQueryAnswers) {
  SystemProvider p(hs);
  auto before = std::chrono::system_clock::now();
  auto ms = p.Collect(*ctx);
  ASSERT_TRUE(ms);
  EXPECT_EQ(rows(*ms), (std::vector<Row>{{"system", "load1", "load", 0.5},
                                         {"system", "load5", "load", 1.5},
                                         {"system", "load15", "load", 2.5},
                                         {"system", "uptime", "seconds", 3600},
                                         {"system", "boot_time", "unix_seconds", 1700000000},
                                         {"system", "processes", "count", 3}}));
  // Read at the start, before any query.
  EXPECT_GE(*ms->front().Timestamp, before);
  EXPECT_LE(*ms->front().Timestamp, *hs.lastQuery);

  hs.load = fail("no data");  // exactly the three load rows go
  auto noLoad = p.Collect(*ctx);
  ASSERT_TRUE(noLoad);
  ASSERT_EQ(noLoad->size(), 3u);
  EXPECT_EQ((*noLoad)[0].Name, "uptime");

  hs.uptime = fail("x");
  hs.boot = fail("x");
  hs.pidList = fail("x");
  auto empty = p.Collect(*ctx);
  ASSERT_TRUE(empty);  // never an error
  EXPECT_TRUE(empty->empty());
}

// Per-device figures: the totals first, unchanged, then each device's.
TEST_F(HostProviders, PerCpuUsageAfterTheTotal) {
  hs.perCpu = std::vector<std::pair<uint32_t, double>>{{0, 10}, {2, 90.5}};
  CpuProvider off(hs);
  EXPECT_EQ(rows(*off.Collect(*ctx)), (std::vector<Row>{{"cpu", "usage", "pct", 42.5}}));
  CpuProvider on(hs, true);
  EXPECT_EQ(rows(*on.Collect(*ctx)), (std::vector<Row>{{"cpu", "usage", "pct", 42.5},
                                                       {"cpu_0", "usage", "pct", 10},
                                                       {"cpu_2", "usage", "pct", 90.5}}));
  hs.perCpu = fail("no per-cpu figures");  // the total stays
  EXPECT_EQ(rows(*on.Collect(*ctx)), (std::vector<Row>{{"cpu", "usage", "pct", 42.5}}));
}

TEST_F(HostProviders, PerVolumeNamesAndRepeatedPaths) {
  hs.disks["/"] = DiskUsage{1000, 250, 750};
  hs.disks["/srv/data/"] = DiskUsage{400, 300, 100};
  hs.disks["/srv data"] = DiskUsage{100, 0, 100};
  hs.disks["D:\\"] = DiskUsage{10, 5, 5};
  DiskProvider p(hs, {"/", "/srv/data/", "/", "/srv data", "/gone"}, true);
  auto got = rows(*p.Collect(*ctx));
  ASSERT_EQ(got.size(), 3u + 3 * 3);
  // The totals count "/" twice, as without per-device figures.
  EXPECT_EQ(got[1], (Row{"disk", "total", "bytes", 2500}));
  EXPECT_EQ(got[3], (Row{"disk_root", "used", "bytes", 750}));
  EXPECT_EQ(got[4], (Row{"disk_root", "total", "bytes", 1000}));
  EXPECT_EQ(got[5], (Row{"disk_root", "usage", "pct", 75}));
  // "srv/data" and "srv data" both become srv_data: both get a hash.
  EXPECT_TRUE(got[6].device.starts_with("disk_srv_data-")) << got[6].device;
  EXPECT_TRUE(got[9].device.starts_with("disk_srv_data-")) << got[9].device;
  EXPECT_NE(got[6].device, got[9].device);

  // With the default paths, every fixed volume too, each once.
  hs.fixed = {"/", "D:\\"};
  DiskProvider all(hs, {"/"}, true, true);
  auto allRows = rows(*all.Collect(*ctx));
  ASSERT_EQ(allRows.size(), 9u);
  EXPECT_EQ(allRows[3].device, "disk_root");
  EXPECT_EQ(allRows[6], (Row{"disk_D:", "used", "bytes", 5}));
}

TEST_F(HostProviders, PerDiskAndPerInterfaceCounters) {
  hs.diskio = std::vector<host::DiskIOCounters>{{"sda", 1, 2, 3, 4, 5, 6, 7},
                                                {"nvme0n1", 10, 20, 30, 40, 50, 60, 70}};
  DiskIOProvider d(hs, true);
  auto dr = rows(*d.Collect(*ctx));
  ASSERT_EQ(dr.size(), 21u);
  EXPECT_EQ(dr[0], (Row{"diskio", "read_bytes", "bytes", 11}));
  EXPECT_EQ(dr[7], (Row{"diskio_sda", "read_bytes", "bytes", 1}));
  EXPECT_EQ(dr[20], (Row{"diskio_nvme0n1", "io_time_ms", "ms", 70}));

  hs.ifaces = std::vector<host::NetInterfaceCounters>{
      {"lo", true, {100, 100, 1, 1, 0, 0, 0, 0}},
      {"eth0", false, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"we/ird+#", false, {10, 20, 30, 40, 50, 60, 70, 80}}};
  NetIOProvider n(hs, true);
  auto nr = rows(*n.Collect(*ctx));
  ASSERT_EQ(nr.size(), 24u);  // totals + eth0 + the odd one; loopback only in the totals
  EXPECT_EQ(nr[0], (Row{"net", "bytes_in", "bytes", 111}));
  EXPECT_EQ(nr[8], (Row{"net_eth0", "bytes_in", "bytes", 1}));
  EXPECT_EQ(nr[16], (Row{"net_we_ird__", "bytes_in", "bytes", 10}));
}

TEST_F(HostProviders, VanishedDevicesAreRetiredOnce) {
  hs.ifaces = std::vector<host::NetInterfaceCounters>{{"eth0", false, {}}, {"usb0", false, {}}};
  NetIOProvider n(hs, true);
  ASSERT_TRUE(n.Collect(*ctx));
  EXPECT_TRUE(n.takeRetiredMetrics().empty());
  hs.ifaces = fail("net/dev unreadable");  // a failed reading retires nothing
  ASSERT_FALSE(n.Collect(*ctx));
  EXPECT_TRUE(n.takeRetiredMetrics().empty());
  hs.ifaces = std::vector<host::NetInterfaceCounters>{{"eth0", false, {}}};
  ASSERT_TRUE(n.Collect(*ctx));
  auto gone = n.takeRetiredMetrics();
  ASSERT_EQ(gone.size(), 8u);
  for (const auto& m : gone) EXPECT_EQ(m.Device, "net_usb0");
  EXPECT_TRUE(n.takeRetiredMetrics().empty());
}

TEST_F(HostProviders, NoPerDeviceFiguresWhenOff) {
  hs.disks["/"] = DiskUsage{1000, 250, 750};
  hs.perCpu = std::vector<std::pair<uint32_t, double>>{{0, 10}};
  hs.ifaces = std::vector<host::NetInterfaceCounters>{{"eth0", false, {}}};
  hs.diskio = std::vector<host::DiskIOCounters>{{"sda", 1, 2, 3, 4, 5, 6, 7}};
  for (auto& p : makeHostProviders(hs, {"/"})) {
    auto ms = p->Collect(*ctx);
    ASSERT_TRUE(ms) << p->Name();
    for (const auto& m : *ms) EXPECT_EQ(m.Device.find('_'), std::string::npos) << m.Device;
  }
}

}  // namespace
}  // namespace kavro::providers
