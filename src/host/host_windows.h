// Pieces of the Windows HostStats shared between its files and open to the
// Windows tests. Windows only, yet free of <windows.h>.
//
// Thread-safety: every function may be called from any thread;
// ThreadCountSnapshot locks internally.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.h"
#include "host/cpu_busy.h"
#include "host/host_stats.h"
#include "host/load_sampler.h"

namespace kavro::host::win {

// GetSystemTimes as a CPU sample in seconds.
Result<CpuSample> readSystemTimes();

// Writes PartMgr's EnableCounterForIoctl = 1 when the key opens for writing
// (administrator rights); otherwise does nothing. Silent either way.
void enableDiskPerformanceCounters();

// Enables SeDebugPrivilege in this process's token when the token holds it. Silent.
void enableDebugPrivilege();

// The system's processor architecture (GetNativeSystemInfo), recorded at
// start-up; PROCESSOR_ARCHITECTURE_* values.
uint16_t nativeArchitecture();
void recordNativeArchitecture();

// EnumProcesses, growing by 1,024 while full; ascending.
Result<std::vector<int32_t>> enumProcessIds();

// GlobalMemoryStatusEx's total physical bytes.
Result<uint64_t> totalPhysicalMemory();

// The wall clock in milliseconds since the Unix epoch.
int64_t unixNowMs();

// The processor queue length from the performance-data helper (PDH).
std::unique_ptr<QueueLengthSource> makePdhQueueLengthSource();

// One queue-length sample from the PDH statuses of the collect and the read
// (the read status counts only when the collect succeeded): the no-data
// collect status reads "<system text>: this counter has not data" with the
// system error as cause; an invalid-data read is a sample of 0.
Result<double> queueSampleFrom(uint32_t collectStatus, uint32_t readStatus, double value);

// Thread counts of all processes from one process snapshot
// (CreateToolhelp32Snapshot), taken on first use and kept.
class ThreadCountSnapshot {
 public:
  // The count for `pid`, or an error when the snapshot failed or holds no such process.
  Result<int32_t> threads(int32_t pid);

 private:
  std::mutex mu_;
  std::optional<Result<std::map<int32_t, int32_t>>> counts_;
};

// The Process of `pid`, or an error when it does not exist. Thread counts
// come from `snapshot`, shared by every process of one scan.
Result<std::unique_ptr<Process>> openProcess(int32_t pid,
                                             std::shared_ptr<ThreadCountSnapshot> snapshot);

}  // namespace kavro::host::win
