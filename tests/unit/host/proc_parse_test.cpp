// The /proc parsers on strings: the shapes real kernels produce, and the
// garbled ones that must give an error instead of a figure.
#include "host/proc_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro::host::proc {
namespace {

TEST(ParseProcStat, ReadsAggregateLineAndIgnoresPerCpuLines) {
  auto t = parseProcStat("cpu0 9 9 9 9\ncpu  1 2 3 4 5 6 7 8 9 10\nintr 1\n");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->user, 1u);
  EXPECT_EQ(t->steal, 8u);
  EXPECT_EQ(t->guestNice, 10u);
  // guest and guest_nice are inside user and nice already.
  EXPECT_DOUBLE_EQ(t->all(), 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8);
  EXPECT_DOUBLE_EQ(t->idleAll(), 4 + 5);
  EXPECT_DOUBLE_EQ(t->busy(), 1 + 2 + 3 + 6 + 7 + 8);
}

TEST(ParseProcStat, OldKernelWithFourKinds) {
  auto t = parseProcStat("cpu 10 0 5 85\n");
  ASSERT_TRUE(t);
  EXPECT_DOUBLE_EQ(t->all(), 100);
  EXPECT_DOUBLE_EQ(t->busy(), 15);
}

TEST(ParseProcStat, RejectsGarbage) {
  for (std::string_view in : {"", "hello\n", "cpu 1 2 3\n", "cpu 1 2 x 4\n", "cpu -1 2 3 4\n",
                              "cpu 99999999999999999999999 1 1 1\n", "cpux 1 2 3 4\n"}) {
    EXPECT_FALSE(parseProcStat(in)) << in;
  }
}

TEST(ParseMeminfo, ReadsKilobytesAsBytes) {
  auto m = parseMeminfo(
      "MemTotal: 100 kB\nMemFree: 1 kB\nMemAvailable: 25 kB\nHugePages_Total: 0\n"
      "SwapTotal: 0 kB\nSwapFree: 0 kB\n");
  ASSERT_TRUE(m);
  auto v = virtualMemoryFrom(*m);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->total, 102400u);
  EXPECT_EQ(v->available, 25600u);
  EXPECT_EQ(v->used, 76800u);
  EXPECT_DOUBLE_EQ(v->usedPercent, 75);
  auto s = swapMemoryFrom(*m);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->total, 0u);
  EXPECT_EQ(s->usedPercent, 0);  // no swap: 0, not a division by zero
}

TEST(ParseMeminfo, MissingKeysFailOnlyTheirQuery) {
  auto m = parseMeminfo("MemTotal: 100 kB\nMemFree: 1 kB\n");
  ASSERT_TRUE(m);
  EXPECT_FALSE(virtualMemoryFrom(*m));  // no MemAvailable: no guessed figure
  EXPECT_FALSE(swapMemoryFrom(*m));
}

TEST(ParseMeminfo, AvailableAboveTotalNeverWrapsUsed) {
  auto v = virtualMemoryFrom(MemInfo{100, 200, 0, 0});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->used, 0u);
  auto s = swapMemoryFrom(MemInfo{0, 0, 100, 200});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->used, 0u);
}

TEST(ParseMeminfo, RejectsGarbage) {
  for (std::string_view in : {"", "garbage\n", "MemTotal: lots kB\n", "MemTotal: 12 MB\n",
                              "MemTotal: 18014398509481984 kB\n", "MemTotal: 1 kB extra\n"}) {
    EXPECT_FALSE(parseMeminfo(in)) << in;
  }
}

TEST(ParseDiskstats, ReadsShortAndLongFormats) {
  auto d = parseDiskstats(
      "   8       0 sda 1000 10 20000 300 2000 20 40000 600 0 700 900 0 0 0 0 0 0\n"
      " 259       0 nvme0n1 500 0 1000 50 250 0 3000 75 0 100 125\n\n");
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->size(), 2u);
  const DiskIOCounters& a = (*d)[0];
  EXPECT_EQ(a.name, "sda");
  EXPECT_EQ(a.readCount, 1000u);
  EXPECT_EQ(a.readBytes, 20000u * 512);
  EXPECT_EQ(a.readTimeMs, 300u);
  EXPECT_EQ(a.writeCount, 2000u);
  EXPECT_EQ(a.writeBytes, 40000u * 512);
  EXPECT_EQ(a.writeTimeMs, 600u);
  EXPECT_EQ(a.ioTimeMs, 700u);
  EXPECT_EQ((*d)[1].ioTimeMs, 100u);
}

TEST(ParseDiskstats, RejectsGarbage) {
  for (std::string_view in : {"8 0 sda 1 2 three\n", "8 0 sda 1 2 3 4 5 6 7 8 9\n", "x y sda\n",
                              "8 0 sda 1 2 36028797018963968 4 5 6 7 8 9 10 11\n"}) {
    EXPECT_FALSE(parseDiskstats(in)) << in;
  }
  auto empty = parseDiskstats("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(DiskNames, VirtualAndPartitionRules) {
  struct Case {
    std::string_view name;
    bool isVirtual;
    bool partition;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"sda", false, false},
           {"sda1", false, true},
           {"sdaa12", false, true},
           {"vdb", false, false},
           {"xvda1", false, true},
           {"nvme0n1", false, false},
           {"nvme0n1p2", false, true},
           {"mmcblk0", false, false},
           {"mmcblk0p1", false, true},
           {"loop3", true, false},
           {"dm-0", true, false},
           {"md127", true, false},
           {"zram0", true, false},
           {"ram15", true, false},
           {"sr0", true, false},
       }) {
    EXPECT_EQ(isVirtualDiskName(c.name), c.isVirtual) << c.name;
    if (!c.isVirtual) EXPECT_EQ(looksLikePartition(c.name), c.partition) << c.name;
  }
}

TEST(ParseNetDev, SumsAllInterfacesIncludingGluedNames) {
  auto n = parseNetDev(
      "Inter-|   Receive |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes ...\n"
      "    lo: 10 1 0 0 0 0 0 0 10 1 0 0 0 0 0 0\n"
      "eth0:100 2 3 4 0 0 0 9 200 5 6 7 0 0 0 0\n");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->bytesRecv, 110u);
  EXPECT_EQ(n->packetsRecv, 3u);
  EXPECT_EQ(n->errIn, 3u);
  EXPECT_EQ(n->dropIn, 4u);
  EXPECT_EQ(n->bytesSent, 210u);
  EXPECT_EQ(n->packetsSent, 6u);
  EXPECT_EQ(n->errOut, 6u);
  EXPECT_EQ(n->dropOut, 7u);
}

TEST(ParseNetDev, NoInterfacesIsAllZero) {
  auto n = parseNetDev("Inter-| Receive | Transmit\n face |bytes|bytes\n");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->bytesRecv, 0u);
}

TEST(ParseNetDev, RejectsGarbage) {
  for (std::string_view in : {"eth0 1 2 3\n", "eth0: 1 2 x 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
                              "eth0: 1 2 3\n", "\x01\x02\xff\n"}) {
    EXPECT_FALSE(parseNetDev(in)) << in;
  }
}

TEST(ParseLoadavgAndUptime, GoodAndBad) {
  auto l = parseLoadavg("0.52 1.25 12.00 2/345 6789\n");
  ASSERT_TRUE(l);
  EXPECT_DOUBLE_EQ(l->load1, 0.52);
  EXPECT_DOUBLE_EQ(l->load5, 1.25);
  EXPECT_DOUBLE_EQ(l->load15, 12.0);
  for (std::string_view in : {"", "abc", "1.0 2.0", "1.0 -2.0 3.0", "nan 1 1", "inf 1 1"}) {
    EXPECT_FALSE(parseLoadavg(in)) << in;
  }
  auto up = parseUptime("12345.67 45678.90\n");
  ASSERT_TRUE(up);
  EXPECT_DOUBLE_EQ(*up, 12345.67);
  for (std::string_view in : {"", "-5 1", "x 1", "nan 1", "1e400 1"}) {
    EXPECT_FALSE(parseUptime(in)) << in;
  }
}

TEST(ParsePid, OnlyPlainDecimalNumbers) {
  EXPECT_EQ(parsePid("1"), 1);
  EXPECT_EQ(parsePid("2147483647"), 2147483647);
  for (std::string_view in : {"", "self", "0012", "12a", "-1", "+1", "2147483648", "1 "}) {
    EXPECT_FALSE(parsePid(in)) << in;
  }
}

}  // namespace
}  // namespace kavro::host::proc
