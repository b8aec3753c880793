// The arithmetic behind the Windows figures, kept free of Windows headers so
// that both build lanes compile and test it. The Windows implementation of
// HostStats feeds these functions with what the Win32 calls return.
//
// Thread-safety: all functions are pure.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "host/cpu_busy.h"
#include "host/host_stats.h"

namespace kavro::host::winarith {

// A FILETIME-style 64-bit count of 100-ns units given as its two 32-bit
// halves, in seconds: high × 429.4967296 + low × 1e-7. The two halves are
// scaled separately (not joined first) so the figures match the reference
// formula to the last bit.
double filetimeSeconds(uint32_t high, uint32_t low);

// 100-ns units since 1601-01-01 as milliseconds since 1970-01-01 UTC.
int64_t filetimeToUnixMs(uint64_t filetime);

// GetSystemTimes' idle, kernel and user seconds as a CPU sample. Kernel time
// includes idle time; the sums are formed in the order of the reference
// arithmetic (system = kernel - idle; all = user + system + idle).
CpuSample cpuSampleFromSystemTimes(double idleSeconds, double kernelSeconds, double userSeconds);

// The raw counters of one volume's disk-performance answer.
struct VolumePerformance {
  int64_t bytesRead = 0;
  int64_t bytesWritten = 0;
  int64_t readTime = 0;   // 100-ns units
  int64_t writeTime = 0;  // 100-ns units
  uint32_t readCount = 0;
  uint32_t writeCount = 0;
};

// 100-ns units to whole milliseconds (negative counters count as 0).
uint64_t hundredNsToMs(int64_t counter);

// One volume's record; the times in milliseconds, the busy time 0 because
// the query supplies none.
DiskIOCounters volumeCounters(std::string name, const VolumePerformance& perf);

// Commit charge from GetPerformanceInfo page counts.
SwapMemory commitCharge(uint64_t commitTotalPages, uint64_t commitLimitPages, uint64_t pageSize);

// Whole Unix seconds of the boot moment: (now - uptime) truncated.
uint64_t bootTimeSeconds(int64_t nowUnixMs, uint64_t uptimeMs);

// 100 * (user + kernel) / seconds since creation; 0 when that span is not positive.
double lifetimeCpuShare(double userSeconds, double kernelSeconds, int64_t createUnixMs,
                        int64_t nowUnixMs);

// 100 * rss / total in 32-bit float arithmetic; 0 when total is 0.
float memoryShare(uint64_t rss, uint64_t total);

}  // namespace kavro::host::winarith
