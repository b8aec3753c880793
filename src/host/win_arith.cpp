/*
 * Converts raw Windows counters into the units and shares the host statistics use. Each function
 * works from its arguments alone, so no call order matters. Counters and spans that could be
 * negative are mostly clamped to zero before they become unsigned or serve as a divisor.
 */
#include "host/win_arith.h"

#include <utility>

namespace kavro::host::winarith {

namespace {
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochAsFiletime = 116444736000000000;
constexpr int64_t kHundredNsPerMs = 10'000;
}  // namespace

double filetimeSeconds(uint32_t high, uint32_t low) {
  // 429.4967296 is 2^32 units of 100 ns in seconds, so high 1 and low 10000000 give 430.4967296.
  return static_cast<double>(high) * 429.4967296 + static_cast<double>(low) * 1e-7;
}

int64_t filetimeToUnixMs(uint64_t filetime) {
  // Signed arithmetic lets times before 1970 come out negative.
  return (static_cast<int64_t>(filetime) - kUnixEpochAsFiletime) / kHundredNsPerMs;
}

CpuSample cpuSampleFromSystemTimes(double idleSeconds, double kernelSeconds, double userSeconds) {
  // With idle 6, kernel 8 and user 2, system is 2, all is 10 and busy is 4.
  const double system = kernelSeconds - idleSeconds;
  const double all = userSeconds + system + idleSeconds;
  return CpuSample{.all = all, .busy = all - idleSeconds};
}

uint64_t hundredNsToMs(int64_t counter) {
  return counter <= 0 ? 0 : static_cast<uint64_t>(counter / kHundredNsPerMs);
}

DiskIOCounters volumeCounters(std::string name, const VolumePerformance& perf) {
  DiskIOCounters c;
  c.name = std::move(name);
  // A negative counter would turn into a huge value when cast to unsigned.
  c.readBytes = perf.bytesRead < 0 ? 0 : static_cast<uint64_t>(perf.bytesRead);
  c.writeBytes = perf.bytesWritten < 0 ? 0 : static_cast<uint64_t>(perf.bytesWritten);
  c.readCount = perf.readCount;
  c.writeCount = perf.writeCount;
  c.readTimeMs = hundredNsToMs(perf.readTime);
  c.writeTimeMs = hundredNsToMs(perf.writeTime);
  c.ioTimeMs = 0;
  return c;
}

SwapMemory commitCharge(uint64_t commitTotalPages, uint64_t commitLimitPages, uint64_t pageSize) {
  SwapMemory s;
  s.total = commitLimitPages * pageSize;
  s.used = commitTotalPages * pageSize;
  s.usedPercent =
      s.total == 0 ? 0 : static_cast<double>(s.used) / static_cast<double>(s.total) * 100;
  return s;
}

uint64_t bootTimeSeconds(int64_t nowUnixMs, uint64_t uptimeMs) {
  const int64_t bootMs = nowUnixMs - static_cast<int64_t>(uptimeMs);
  // A boot moment of 1999 ms gives 1; an uptime reaching back past the epoch gives 0.
  return bootMs <= 0 ? 0 : static_cast<uint64_t>(bootMs / 1000);
}

double lifetimeCpuShare(double userSeconds, double kernelSeconds, int64_t createUnixMs,
                        int64_t nowUnixMs) {
  const double lived = static_cast<double>(nowUnixMs - createUnixMs) / 1000.0;
  // The span is negative if the clock was set back after the process started.
  if (lived <= 0) return 0;
  return 100 * (userSeconds + kernelSeconds) / lived;
}

float memoryShare(uint64_t rss, uint64_t total) {
  const float t = static_cast<float>(total);
  if (t == 0.0f) return 0;
  return 100.0f * static_cast<float>(rss) / t;
}

}  // namespace kavro::host::winarith
