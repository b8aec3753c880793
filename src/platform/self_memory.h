// The agent's own memory, read from the process itself, for a user who wants
// to compare it with what the system's tools show (Task Manager's "Memory
// (private working set)" and "Commit size", or ps and smaps on Linux).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/error.h"

namespace kavro::platform {

struct SelfMemory {
  // Windows: the private bytes (commit charge, PrivateUsage). Linux: the
  // private resident pages (Private_Clean + Private_Dirty of smaps_rollup).
  uint64_t privateBytes = 0;
  // Windows: the working set. Linux: VmRSS.
  uint64_t workingSetBytes = 0;
  // Windows: the peak working set. Linux: VmHWM.
  uint64_t peakWorkingSetBytes = 0;
};

Result<SelfMemory> selfMemory();

// The line logged once when the report falls due, e.g. "agent: memory after
// 600 s: private bytes 4120 kB, working set 9876 kB, peak working set 10012 kB".
std::string selfMemoryLine(std::chrono::seconds after, const SelfMemory& m);

// What the agent publishes of itself each cycle with self_metrics on: cheap
// to read (no smaps walk), so it can be read every cycle.
struct SelfUsage {
  uint64_t residentBytes = 0;  // Linux: VmRSS (from statm); Windows: the working set
  double cpuSeconds = 0;       // user + system time of every thread since the start
};

Result<SelfUsage> selfUsage();

// Hands the allocator's free pages back to the system (glibc: malloc_trim);
// nothing where the allocator has no such call.
void releaseFreeMemory();

}  // namespace kavro::platform
