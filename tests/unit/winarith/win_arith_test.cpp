// The Windows figures' arithmetic, run on both lanes.
#include "host/win_arith.h"

#include <gtest/gtest.h>

namespace kavro::host::winarith {
namespace {

TEST(FiletimeSeconds, ScalesHalvesSeparately) {
  struct Case {
    uint32_t high, low;
    double want;
  };
  for (const Case& c : {Case{0, 0, 0.0}, Case{0, 10'000'000, 1.0}, Case{1, 0, 429.4967296},
                        Case{2, 5, 2 * 429.4967296 + 5 * 1e-7}}) {
    EXPECT_EQ(filetimeSeconds(c.high, c.low), c.want) << c.high << "," << c.low;
  }
  // Within rounding of the joined 64-bit count.
  EXPECT_NEAR(filetimeSeconds(3, 123456789), (3.0 * 4294967296.0 + 123456789) * 1e-7, 1e-6);
}

TEST(FiletimeToUnixMs, CountsFromTheUnixEpoch) {
  constexpr uint64_t kEpoch = 116444736000000000ULL;
  EXPECT_EQ(filetimeToUnixMs(kEpoch), 0);
  EXPECT_EQ(filetimeToUnixMs(kEpoch + 12'345'678), 1234);  // sub-ms part truncated
  EXPECT_EQ(filetimeToUnixMs(kEpoch + 1709280930000ULL * 10'000),
            1709280930000);  // 2024-03-01T08:15:30Z
}

TEST(CpuSampleFromSystemTimes, IdleIsPartOfKernelTime) {
  CpuSample s = cpuSampleFromSystemTimes(/*idle=*/30, /*kernel=*/50, /*user=*/20);
  EXPECT_EQ(s.all, 70);
  EXPECT_EQ(s.busy, 40);
  // Fed to the shared busy-share rule: a quarter of the added time was busy.
  EXPECT_DOUBLE_EQ(busyShare(s, cpuSampleFromSystemTimes(60, 85, 25)), 25);
}

TEST(VolumeCounters, TimesAreMillisecondsPerVolume) {
  VolumePerformance p{.bytesRead = 4096,
                      .bytesWritten = 8192,
                      .readTime = 25'000'000,
                      .writeTime = 19'999,
                      .readCount = 7,
                      .writeCount = 4'000'000'000U};
  DiskIOCounters c = volumeCounters("C:", p);
  EXPECT_EQ(c.name, "C:");
  EXPECT_EQ(c.readBytes, 4096u);
  EXPECT_EQ(c.writeBytes, 8192u);
  EXPECT_EQ(c.readCount, 7u);
  EXPECT_EQ(c.writeCount, 4'000'000'000u);
  EXPECT_EQ(c.readTimeMs, 2'500u);  // 2.5 s, not 2
  EXPECT_EQ(c.writeTimeMs, 1u);     // integer division, per volume
  EXPECT_EQ(c.ioTimeMs, 0u);
  EXPECT_EQ(hundredNsToMs(-5), 0u);
}

TEST(CommitCharge, PagesTimesPageSize) {
  SwapMemory s = commitCharge(250, 1000, 4096);
  EXPECT_EQ(s.used, 250u * 4096);
  EXPECT_EQ(s.total, 1000u * 4096);
  EXPECT_DOUBLE_EQ(s.usedPercent, 25);
  EXPECT_EQ(commitCharge(5, 0, 4096).usedPercent, 0);
}

TEST(BootTime, NowMinusUptimeTruncated) {
  EXPECT_EQ(bootTimeSeconds(1'700'000'000'999, 999), 1'700'000'000u);
  EXPECT_EQ(bootTimeSeconds(1'700'000'000'999, 1'000), 1'699'999'999u);
  EXPECT_EQ(bootTimeSeconds(1'700'000'000'000, 3'600'000), 1'699'996'400u);
}

TEST(LifetimeCpuShare, AveragedOverTheWholeLife) {
  EXPECT_DOUBLE_EQ(lifetimeCpuShare(1.5, 0.5, 1'000, 2'000), 200);  // two CPUs busy for 1 s
  EXPECT_DOUBLE_EQ(lifetimeCpuShare(1, 1, 1'000, 11'000), 20);
  EXPECT_EQ(lifetimeCpuShare(1, 1, 5'000, 5'000), 0);
  EXPECT_EQ(lifetimeCpuShare(1, 1, 6'000, 5'000), 0);
}

TEST(MemoryShare, SinglePrecision) {
  // 1.2345679 in double arithmetic; single precision gives the float nearest
  // 1.234567936, which widens to 1.2345678806304932.
  EXPECT_EQ(static_cast<double>(memoryShare(12'345'679, 1'000'000'000)), 1.2345678806304932);
  EXPECT_EQ(memoryShare(1, 0), 0.0f);
}

}  // namespace
}  // namespace kavro::host::winarith
