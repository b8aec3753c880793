#include "providers/process_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "providers/process.h"
#include "wire/encode.h"

namespace kavro::providers {
namespace {

using namespace std::chrono_literals;
using host::ProcessIO;
using host::ProcessMemory;

// 2023-11-14T22:13:20Z
constexpr int64_t kCreated = 1700000000000;

struct FakeClock {
  ClockReading now{wire::SystemTime{} + std::chrono::milliseconds(kCreated + 3'600'500),
                   std::chrono::steady_clock::time_point{} + 1000h};
  void advance(std::chrono::steady_clock::duration d) {
    now.wall += std::chrono::duration_cast<wire::SystemTime::duration>(d);
    now.mono += d;
  }
  ProcessClock fn() {
    return [this] { return now; };
  }
};

Error boom() { return Error("boom"); }

struct ProcData {
  Result<std::string> name = "chrome.exe";
  Result<std::string> exe = "/opt/chrome.exe";
  Result<std::string> cmdline = "/opt/chrome.exe --flag";
  Result<int64_t> created = kCreated;
  Result<double> cpu = 12.5;
  Result<ProcessMemory> mem = ProcessMemory{1000, 2000};
  Result<float> memPct = 1.2345679f;
  Result<ProcessIO> io = ProcessIO{1, 2, 3, 4};
  Result<int32_t> threads = 7;
  Result<int32_t> fds = 9;
};

class FakeProcess : public host::Process {
 public:
  FakeProcess(int32_t pid, ProcData d) : pid_(pid), d_(std::move(d)) {}
  int32_t pid() const override { return pid_; }
  Result<std::string> name() override { return d_.name; }
  Result<std::string> exe() override { return d_.exe; }
  Result<std::string> cmdline() override { return d_.cmdline; }
  Result<int64_t> createTimeMs() override { return d_.created; }
  Result<double> cpuPercent(Context&) override { return d_.cpu; }
  Result<ProcessMemory> memoryInfo() override { return d_.mem; }
  Result<float> memoryPercent() override { return d_.memPct; }
  Result<ProcessIO> ioCounters() override { return d_.io; }
  Result<int32_t> numThreads() override { return d_.threads; }
  Result<int32_t> numFDs() override { return d_.fds; }

 private:
  int32_t pid_;
  ProcData d_;
};

class FakeHostStats : public host::HostStats {
 public:
  std::map<int32_t, ProcData> procs;
  std::optional<Error> listError;
  std::vector<int32_t> order;  // listing order when set
  int listCalls = 0;
  int scanCalls = 0;

  Result<std::vector<double>> cpuPercent() override { return fail(boom()); }
  Result<host::VirtualMemory> virtualMemory() override { return fail(boom()); }
  Result<host::SwapMemory> swapMemory() override { return fail(boom()); }
  Result<host::DiskUsage> diskUsage(const std::string&) override { return fail(boom()); }
  Result<std::vector<host::DiskIOCounters>> diskIOCounters() override { return fail(boom()); }
  Result<host::NetIOCounters> netIOCounters() override { return fail(boom()); }
  Result<host::LoadAvg> loadAvg() override { return fail(boom()); }
  Result<uint64_t> uptimeSeconds() override { return fail(boom()); }
  Result<uint64_t> bootTimeSeconds() override { return fail(boom()); }
  void beginProcessScan() override { ++scanCalls; }
  Result<std::vector<int32_t>> pids() override {
    ++listCalls;
    if (listError) return fail(*listError);
    if (!order.empty()) return order;
    std::vector<int32_t> out;
    for (const auto& [pid, d] : procs) out.push_back(pid);
    return out;
  }
  Result<std::unique_ptr<host::Process>> openProcess(int32_t pid) override {
    auto it = procs.find(pid);
    if (it == procs.end()) return fail("no such process");
    return std::make_unique<FakeProcess>(pid, it->second);
  }
};

config::Config configWith(std::vector<std::string> names) {
  config::Config cfg;
  cfg.Host = "web01";
  cfg.ProcessNames = std::move(names);
  return cfg;
}

std::vector<std::string> names(const MetricList& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Name);
  return out;
}

std::string infoJson(const Metric& m) {
  wire::Encoded enc;
  auto st = wire::encodeMetric(enc, m, "unused/$metric", "web01", wire::SystemTime{});
  EXPECT_TRUE(st);
  return enc.payload;
}

struct Harness {
  FakeClock clock;
  FakeHostStats hs;
  std::unique_ptr<ProcessProvider> p;
  std::shared_ptr<Context> ctx = Context::background();
  explicit Harness(config::Config cfg) {
    p = std::make_unique<ProcessProvider>(cfg, hs, clock.fn());
  }
  Result<MetricList> collect() { return p->Collect(*ctx); }
};

TEST(ProcessPatterns, MatchTable) {
  struct Case {
    std::string pattern, name;
    bool match;
  } cases[] = {
      {"chrome", "chrome.exe", true},
      {"chrome", "googlechrome.exe", true},
      {"chrome", "Chrome.exe", false},
      {"(?i)chrome", "chrome.exe", true},
      {"(?i)chrome", "googlechrome.exe", true},
      {"(?i)chrome", "Chrome.exe", true},
      {"^sleep$", "sleep", true},
      {"^sleep$", "sleepy", false},
      // Not a valid expression: an exact literal match of the whole name.
      {"notepad++.exe", "notepad++.exe", true},
      {"notepad++.exe", "xnotepad++.exe", false},
      {"notepad++.exe", "notepad++.exe.bak", false},
      {"notepad++.exe", "notepad.exe", false},
      {"notepad++.exe", "notepadXX.exe", false},
      {"a(b", "a(b", true},
      {"a(b", "xa(by", false},
      // Not UTF-8 and not valid: still an exact byte match.
      {"\xff(", "\xff(", true},
      {"\xff(", "\xfe(", false},
  };
  for (const auto& c : cases) {
    FakeHostStats hs;
    ProcessProvider p(configWith({c.pattern}), hs);
    EXPECT_EQ(p.matchesPattern(c.name), c.match) << c.pattern << " vs " << c.name;
  }
  FakeHostStats hs;
  ProcessProvider any(configWith({"^nginx$", "chrome"}), hs);
  EXPECT_TRUE(any.matchesPattern("nginx"));
  EXPECT_TRUE(any.matchesPattern("chrome.exe"));
  EXPECT_FALSE(any.matchesPattern("nginx-worker"));
}

TEST(ProcessDevice, NamesAndTopics) {
  struct Case {
    std::string name;
    int32_t pid;
    std::string device, topic;
  } cases[] = {
      {"chrome.exe", 1234, "chrome.exe/1234", "metrics/process/web01/chrome.exe_1234/cpu_percent"},
      {"System Idle Process", 0, "System_Idle_Process/0",
       "metrics/process/web01/System_Idle_Process_0/cpu_percent"},
      {"a/b c", 5, "a-b_c/5", "metrics/process/web01/a-b_c_5/cpu_percent"},
      {"c++#1", 7, "c++#1/7", "metrics/process/web01/c___1_7/cpu_percent"},
      {"kv odd+name#1", 8, "kv_odd+name#1/8", "metrics/process/web01/kv_odd_name_1_8/cpu_percent"},
      // What a broker refuses in a topic never reaches one.
      {"tab\there\n", 9, "tab_here_/9", "metrics/process/web01/tab_here__9/cpu_percent"},
      {"bad\xff\xc0name", 10, "bad\uFFFD\uFFFDname/10",
       "metrics/process/web01/bad\uFFFD\uFFFDname_10/cpu_percent"},
      {"nel\u0085\x7f\uFFFF\uFDD0", 11, "nel____/11",
       "metrics/process/web01/nel_____11/cpu_percent"},
      {"ünïcødé", 12, "ünïcødé/12", "metrics/process/web01/ünïcødé_12/cpu_percent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProcessProvider::buildDeviceName(c.name, c.pid), c.device) << c.name;
    Harness h(configWith({"(?s)."}));
    h.hs.procs[c.pid].name = c.name;
    auto ms = h.collect();
    ASSERT_TRUE(ms);
    ASSERT_GE(ms->size(), 2u);
    const Metric& cpu = (*ms)[1];
    ASSERT_EQ(cpu.Name, "cpu_percent");
    EXPECT_EQ(cpu.Device, c.device);
    EXPECT_EQ(cpu.Topic, c.topic);
  }
}

TEST(ProcessCollect, EveryRowInOrderWithOneTimestamp) {
  Harness h(configWith({"chrome"}));
  h.hs.procs[42] = {};
  auto ms = h.collect();
  ASSERT_TRUE(ms);
  EXPECT_EQ(names(*ms), (std::vector<std::string>{
                            "$info", "cpu_percent", "mem_rss_bytes", "mem_vms_bytes", "mem_percent",
                            "io_read_bytes", "io_write_bytes", "io_read_count", "io_write_count",
                            "threads", "fds", "uptime_seconds"}));
  std::vector<std::string> units, values;
  for (const auto& m : *ms) {
    EXPECT_EQ(m.Source, "process");
    EXPECT_EQ(m.Device, "chrome.exe/42");
    EXPECT_EQ(m.Timestamp, h.clock.now.wall);
    EXPECT_EQ(m.Topic, "metrics/process/web01/chrome.exe_42/" + m.Name);
    EXPECT_EQ(m.Payload != nullptr, m.Name == "$info");
    units.push_back(m.Unit);
  }
  EXPECT_EQ(units, (std::vector<std::string>{"", "pct", "bytes", "bytes", "pct", "bytes", "bytes",
                                             "count", "count", "count", "count", "seconds"}));
  std::vector<double> got;
  for (const auto& m : *ms) got.push_back(m.Value);
  EXPECT_EQ(got, (std::vector<double>{0, 12.5, 1000, 2000, static_cast<double>(1.2345679f), 1, 2, 3,
                                      4, 7, 9, 3600.5}));
  EXPECT_EQ(
      infoJson((*ms)[0]),
      R"({"pid":42,"name":"chrome.exe","exe":"/opt/chrome.exe","cmdline":"/opt/chrome.exe --flag","status":"","created":"2023-11-14T22:13:20Z"})");
}

TEST(ProcessCollect, FlagsOffLeaveOnlyUptime) {
  auto cfg = configWith({"chrome"});
  cfg.ProcessMetrics = {false, false, false, false, false, false};
  Harness h(cfg);
  h.hs.procs[42] = {};
  auto ms = h.collect();
  ASSERT_TRUE(ms);
  EXPECT_EQ(names(*ms), std::vector<std::string>{"uptime_seconds"});
  EXPECT_TRUE(h.p->infoCache().empty());
}

TEST(ProcessCollect, FailedQueryLeavesOutOnlyItsRows) {
  const std::vector<std::string> all = {"cpu_percent",   "mem_rss_bytes",  "mem_vms_bytes",
                                        "mem_percent",   "io_read_bytes",  "io_write_bytes",
                                        "io_read_count", "io_write_count", "threads",
                                        "fds",           "uptime_seconds"};
  auto without = [&](std::initializer_list<std::string> gone) {
    std::vector<std::string> out;
    for (const auto& n : all) {
      if (std::find(gone.begin(), gone.end(), n) == gone.end()) out.push_back(n);
    }
    return out;
  };
  struct Case {
    std::string what;
    std::function<void(ProcData&)> breakIt;
    std::vector<std::string> want;
  } cases[] = {
      {"cpu", [](ProcData& d) { d.cpu = fail(boom()); }, without({"cpu_percent"})},
      {"mem", [](ProcData& d) { d.mem = fail(boom()); },
       without({"mem_rss_bytes", "mem_vms_bytes"})},
      {"mempct", [](ProcData& d) { d.memPct = fail(boom()); }, without({"mem_percent"})},
      {"io", [](ProcData& d) { d.io = fail(boom()); },
       without({"io_read_bytes", "io_write_bytes", "io_read_count", "io_write_count"})},
      {"threads", [](ProcData& d) { d.threads = fail(boom()); }, without({"threads"})},
      {"fds (Windows)", [](ProcData& d) { d.fds = fail(boom()); }, without({"fds"})},
      {"created", [](ProcData& d) { d.created = fail(boom()); }, without({"uptime_seconds"})},
      {"created zero", [](ProcData& d) { d.created = 0; }, without({"uptime_seconds"})},
      {"exe+cmdline", [](ProcData& d) { d.exe = d.cmdline = fail(boom()); }, without({})},
  };
  for (const auto& c : cases) {
    auto cfg = configWith({"chrome"});
    cfg.ProcessMetrics.Info = false;
    Harness h(cfg);
    c.breakIt(h.hs.procs[42]);
    auto ms = h.collect();
    ASSERT_TRUE(ms);
    EXPECT_EQ(names(*ms), c.want) << c.what;
  }
}

TEST(ProcessCollect, VanishedUnnamedAndUnmatchedProcessesAreSkipped) {
  Harness h(configWith({"chrome"}));
  h.hs.procs[3] = {};
  h.hs.procs[5].name = fail(boom());  // name unreadable
  h.hs.procs[6].name = "firefox";
  h.hs.order = {9, 6, 5, 3, 1};  // unsorted, with two that are gone
  h.hs.procs[1] = {};
  auto ms = h.collect();
  ASSERT_TRUE(ms);
  std::vector<std::string> devices;
  for (const auto& m : *ms) {
    if (devices.empty() || devices.back() != m.Device) devices.push_back(m.Device);
  }
  EXPECT_EQ(devices, (std::vector<std::string>{"chrome.exe/1", "chrome.exe/3"}));
}

TEST(ProcessInfoCache, SentOnceAgainOnNewIdentityPrunedWhenGone) {
  Harness h(configWith({"chrome"}));
  auto infos = [&] {
    auto ms = h.collect();
    EXPECT_TRUE(ms);
    int n = 0;
    for (const auto& m : *ms) n += m.Name == "$info";
    return n;
  };
  h.hs.procs[42] = {};
  EXPECT_EQ(infos(), 1);
  EXPECT_EQ(infos(), 0);  // unchanged
  h.hs.procs[42].cmdline = "/opt/chrome.exe --other";
  EXPECT_EQ(infos(), 0);                     // the command line is not part of the identity
  h.hs.procs[42].created = kCreated + 5000;  // restarted under the same id
  EXPECT_EQ(infos(), 1);
  EXPECT_EQ(h.p->infoCache().at("chrome.exe/42"),
            "42|chrome.exe|/opt/chrome.exe|2023-11-14T22:13:25Z");
  h.hs.procs[42].exe = "/opt/new/chrome.exe";
  EXPECT_EQ(infos(), 1);
  h.hs.procs.erase(42);
  EXPECT_EQ(infos(), 0);
  EXPECT_TRUE(h.p->infoCache().empty());
  h.hs.procs[42] = {};
  EXPECT_EQ(infos(), 1);  // back again: sent again
}

TEST(ProcessRetired, TopicsOfAnExitedProcessOnceAtTheScanThatNotices) {
  auto cfg = configWith({"chrome"});
  cfg.ProcessInterval = 30;
  Harness h(cfg);
  h.hs.procs[42] = {};
  h.hs.procs[43] = {};
  auto first = h.collect();
  ASSERT_TRUE(first);
  EXPECT_TRUE(h.p->takeRetiredTopics().empty());

  h.hs.procs.erase(42);
  h.clock.advance(1s);  // between scans: nothing is known yet
  ASSERT_TRUE(h.collect());
  EXPECT_TRUE(h.p->takeRetiredTopics().empty());

  h.clock.advance(30s);
  ASSERT_TRUE(h.collect());
  auto retired = h.p->takeRetiredTopics();
  std::vector<std::string> want;
  for (const auto& m : *first) {
    if (m.Device == "chrome.exe/42") want.push_back(m.Topic);
  }
  std::sort(retired.begin(), retired.end());
  std::sort(want.begin(), want.end());
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(retired, want);
  EXPECT_TRUE(h.p->takeRetiredTopics().empty()) << "reported once";
}

TEST(ProcessInfoCache, OddTextIsEscapedInThePayload) {
  Harness h(configWith({"^x"}));
  auto& d = h.hs.procs[7];
  d.name = "x\t\"<\xff>\x01";
  d.exe = fail(boom());
  d.cmdline = "a\nb\\c";
  d.created = fail(boom());
  auto ms = h.collect();
  ASSERT_TRUE(ms);
  ASSERT_EQ((*ms)[0].Name, "$info");
  EXPECT_EQ(
      infoJson((*ms)[0]),
      R"({"pid":7,"name":"x\t\"\u003c\ufffd\u003e\u0001","exe":"","cmdline":"a\nb\\c","status":"","created":""})");
  EXPECT_EQ(h.p->infoCache().begin()->second, "7|x\t\"<\xff>\x01||");
}

TEST(ProcessCreated, Rfc3339WholeSecondsUtc) {
  EXPECT_EQ(formatCreated(kCreated + 999), "2023-11-14T22:13:20Z");
  EXPECT_EQ(formatCreated(1), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatCreated(951782400000), "2000-02-29T00:00:00Z");
  EXPECT_EQ(formatCreated(0), "");
  EXPECT_EQ(formatCreated(-5), "");
  EXPECT_EQ(formatCreated(INT64_MAX), "");
}

// Scans with interval I happen on the first cycle at or after the previous
// scan's start plus I; the cycles in between return nothing.
TEST(ProcessSchedule, IntervalSequence) {
  struct Case {
    int64_t intervalSeconds;
    std::vector<bool> scans;  // one per 10-second cycle
  } cases[] = {
      {0, {true, true, true, true}},
      {-5, {true, true, true, true}},
      {60,
       {true, false, false, false, false, false, true, false, false, false, false, false, true}},
      {25, {true, false, false, true, false, false, true}},
  };
  for (const auto& c : cases) {
    auto cfg = configWith({"chrome"});
    cfg.ProcessInterval = c.intervalSeconds;
    Harness h(cfg);
    h.hs.procs[1] = {};
    std::vector<bool> got;
    for (size_t i = 0; i < c.scans.size(); ++i) {
      auto ms = h.collect();
      ASSERT_TRUE(ms);
      got.push_back(!ms->empty());
      h.clock.advance(10s);
    }
    EXPECT_EQ(got, c.scans) << c.intervalSeconds;
    EXPECT_EQ(h.hs.scanCalls, std::count(got.begin(), got.end(), true));
  }
}

TEST(ProcessSchedule, BackoffDoublesToSixtyAndResets) {
  Harness h(configWith({"chrome"}));
  h.hs.procs[1] = {};
  h.hs.listError = Error("permission denied", 13);
  std::vector<int64_t> delays;
  for (int i = 0; i < 9; ++i) {
    auto start = h.clock.now.mono;
    auto r = h.collect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to list PIDs: permission denied");
    EXPECT_TRUE(r.error().hasCode(13));
    delays.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(*h.p->nextAllowed() - start).count());
    // Inside the delay nothing is listed.
    h.clock.advance(*h.p->nextAllowed() - start - 1ms);
    int calls = h.hs.listCalls;
    auto skipped = h.collect();
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(skipped->empty());
    EXPECT_EQ(h.hs.listCalls, calls);
    h.clock.advance(1ms);
  }
  EXPECT_EQ(delays, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));

  h.hs.listError.reset();
  auto ok = h.collect();
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->empty());
  EXPECT_EQ(h.p->backoff(), std::chrono::steady_clock::duration::zero());
  h.hs.listError = Error("again");
  auto start = h.clock.now.mono;
  EXPECT_FALSE(h.collect());
  EXPECT_EQ(*h.p->nextAllowed() - start, std::chrono::steady_clock::duration(1s));
}

TEST(ProcessSchedule, WallClockStepsDoNotStallScans) {
  auto cfg = configWith({"chrome"});
  cfg.ProcessInterval = 60;
  Harness h(cfg);
  h.hs.procs[1] = {};
  ASSERT_FALSE(h.collect()->empty());
  h.clock.now.wall -= 24h;  // the system clock is set back a day
  h.clock.now.mono += 60s;
  auto ms = h.collect();
  ASSERT_TRUE(ms);
  EXPECT_FALSE(ms->empty());
  EXPECT_EQ(ms->front().Timestamp, h.clock.now.wall);
}

TEST(ProcessProviderName, IsProcess) {
  FakeHostStats hs;
  auto p = newProcessProvider(configWith({"x"}), hs);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name(), "process");
}

}  // namespace
}  // namespace kavro::providers
