#include "host/process_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro::host {
namespace {

using namespace std::literals;

// Fields 3..24 after the name; utime 11, stime 22, threads 3, start 5000.
constexpr std::string_view kStatTail =
    " S 1 100 100 0 -1 4194560 500 0 0 0 11 22 0 0 20 0 3 0 5000 10000000 250 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0";

TEST(ParsePidStat, NameMayHoldBlanksAndParentheses) {
  struct Case {
    std::string comm;
  } cases[] = {{"bash"}, {"(a) b)"}, {"kv odd+name#1"}, {") ("}, {""}, {"x\ny\tz"}, {"\xff\xfe"}};
  for (const auto& c : cases) {
    std::string text = "4242 (" + c.comm + ")" + std::string(kStatTail) + "\n";
    auto st = parsePidStat(text);
    ASSERT_TRUE(st) << c.comm;
    EXPECT_EQ(st->comm, c.comm);
    EXPECT_EQ(st->state, 'S');
    EXPECT_EQ(st->utimeTicks, 11u);
    EXPECT_EQ(st->stimeTicks, 22u);
    EXPECT_EQ(st->numThreads, 3);
    EXPECT_EQ(st->startTicks, 5000u);
  }
}

TEST(ParsePidStat, RefusesGarbledText) {
  for (std::string_view bad :
       {""sv, "4242"sv, "4242 (x"sv, "4242 x) S 1"sv,
        "4242 (x) S 1 2 3"sv,  // cut short
        "4242 (x) S 1 100 100 0 -1 4194560 500 0 0 0 u 22 0 0 20 0 3 0 5000"sv,
        "4242 )x( S 1 100 100 0 -1 4194560 500 0 0 0 1 2 0 0 20 0 3 0 5"sv}) {
    EXPECT_FALSE(parsePidStat(bad)) << bad;
  }
}

TEST(ParsePidStatusMemory, ReadsVmRssAndVmSizeInBytes) {
  auto m = parsePidStatusMemory(
      "Name:\tsleep\nVmPeak:\t    8000 kB\nVmSize:\t    5480 kB\nVmRSS:\t     996 kB\n");
  ASSERT_TRUE(m.rssBytes && m.vmsBytes);
  EXPECT_EQ(*m.rssBytes, 996u * 1024);
  EXPECT_EQ(*m.vmsBytes, 5480u * 1024);

  // Kernel threads have no Vm lines; a prefix such as VmRSSx is another key.
  auto k = parsePidStatusMemory("Name:\tkthreadd\nVmRSSx:\t 1 kB\nThreads:\t1\n");
  EXPECT_FALSE(k.rssBytes);
  EXPECT_FALSE(k.vmsBytes);
}

TEST(ParsePidIO, NeedsAllFourCounters) {
  auto io = parsePidIO(
      "rchar: 1000\nwchar: 2000\nsyscr: 30\nsyscw: 40\nread_bytes: 0\nwrite_bytes: 8192\n");
  ASSERT_TRUE(io);
  EXPECT_EQ(io->readBytes, 1000u);
  EXPECT_EQ(io->writeBytes, 2000u);
  EXPECT_EQ(io->readCount, 30u);
  EXPECT_EQ(io->writeCount, 40u);
  EXPECT_FALSE(parsePidIO("rchar: 1000\nwchar: 2000\nsyscr: 30\n"));
  EXPECT_FALSE(parsePidIO("rchar: 1000\nwchar: x\nsyscr: 30\nsyscw: 40\n"));
}

TEST(ParseSystemFiles, BootTimeMemTotalUptime) {
  EXPECT_EQ(parseBootTime("cpu  1 2 3\ncpu0 1 2 3\nintr 5 6\nbtime 1700000000\nprocesses 9\n"),
            1700000000u);
  EXPECT_FALSE(parseBootTime("cpu  1 2 3\nbtimex 5\n"));
  EXPECT_EQ(parseMemTotalBytes("MemTotal:       16384 kB\nMemFree: 1 kB\n"), 16384u * 1024);
  EXPECT_FALSE(parseMemTotalBytes("MemFree: 1 kB\n"));
  EXPECT_DOUBLE_EQ(*parseUptimeSeconds("12345.67 54321.00\n"), 12345.67);
  EXPECT_FALSE(parseUptimeSeconds("abc 1\n"));
}

TEST(CmdlineText, NulsBecomeBlanksAndTrailingOnesGo) {
  EXPECT_EQ(cmdlineText("/bin/sleep\0"
                        "100\0"s),
            "/bin/sleep 100");
  EXPECT_EQ(cmdlineText("a\0\0b\0\0\0"s), "a  b");
  EXPECT_EQ(cmdlineText("chrome --type=renderer"), "chrome --type=renderer");
  EXPECT_EQ(cmdlineText(""), "");
  EXPECT_EQ(cmdlineText("\0\0"s), "");
}

TEST(FullProcessName, ExtendsOnlyNamesTheKernelCut) {
  struct Case {
    std::string_view comm, exe;
    std::string raw;
    std::string_view want;
  } cases[] = {
      {"sleep", "/usr/bin/sleep",
       "sleep\0"
       "1\0"s,
       "sleep"},
      // Cut at 15: the executable's base name carries on.
      {"kv-very-long-pr", "/tmp/kv-very-long-process+x", "", "kv-very-long-process+x"},
      {"kv-very-long-pr", "/tmp/kv-very-long-process+x (deleted)", "", "kv-very-long-process+x"},
      // No readable executable: the first argument's base name.
      {"kv-very-long-pr", "", "/opt/kv-very-long-process\0--flag\0"s, "kv-very-long-process"},
      // Renamed process: the executable does not start with the name.
      {"kv-very-long-pr", "/usr/bin/python3", "kv-very-long-program\0x\0"s, "kv-very-long-program"},
      // Neither starts with the name: keep the kernel's.
      {"kv-very-long-pr", "/usr/bin/python3", "python3\0x\0"s, "kv-very-long-pr"},
      // A forged first argument longer than any file name is refused.
      {"kv-very-long-pr", "", "kv-very-long-pr" + std::string(300, 'x'), "kv-very-long-pr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fullProcessName(c.comm, c.exe, c.raw), c.want) << c.comm << " " << c.exe;
  }
}

TEST(Arithmetic, CreationCpuAndMemoryShare) {
  EXPECT_EQ(creationTimeMs(1700000000, 12345, 100), 1700000000000 + 123450);
  EXPECT_EQ(creationTimeMs(1700000000, 7, 1000), 1700000000007);
  EXPECT_EQ(creationTimeMs(1, 1, 0), 0);

  EXPECT_DOUBLE_EQ(lifetimeCpuPercent(150, 50, 100, 4.0), 50.0);
  // A lifetime average, not divided by CPUs: 4 busy threads give 400.
  EXPECT_DOUBLE_EQ(lifetimeCpuPercent(1200, 400, 100, 4.0), 400.0);
  EXPECT_EQ(lifetimeCpuPercent(10, 10, 100, 0.0), 0.0);
  EXPECT_EQ(lifetimeCpuPercent(10, 10, 100, -1.0), 0.0);

  // Single precision all the way, then widened.
  float want =
      100.0f * static_cast<float>(uint64_t{123456789}) / static_cast<float>(uint64_t{10000000000});
  EXPECT_EQ(memorySharePercent(123456789, 10000000000), want);
  EXPECT_NE(static_cast<double>(memorySharePercent(123456789, 10000000000)),
            100.0 * 123456789 / 10000000000);
}

}  // namespace
}  // namespace kavro::host
