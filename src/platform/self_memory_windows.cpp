#include <windows.h>
// psapi.h needs the types of windows.h first.
#include <psapi.h>

#include "platform/self_memory.h"

namespace kavro::platform {

Result<SelfMemory> selfMemory() {
  PROCESS_MEMORY_COUNTERS_EX c{};
  c.cb = sizeof c;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(),
                              reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&c), sizeof c)) {
    return fail("GetProcessMemoryInfo failed", static_cast<int>(::GetLastError()));
  }
  // The commit charge: PrivateUsage, which Windows documents as the same
  // figure as PagefileUsage; some implementations (Wine) fill only the latter.
  const SIZE_T privateBytes = c.PrivateUsage != 0 ? c.PrivateUsage : c.PagefileUsage;
  return SelfMemory{static_cast<uint64_t>(privateBytes), static_cast<uint64_t>(c.WorkingSetSize),
                    static_cast<uint64_t>(c.PeakWorkingSetSize)};
}

Result<SelfUsage> selfUsage() {
  PROCESS_MEMORY_COUNTERS c{};
  c.cb = sizeof c;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &c, sizeof c)) {
    return fail("GetProcessMemoryInfo failed", static_cast<int>(::GetLastError()));
  }
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    return fail("GetProcessTimes failed", static_cast<int>(::GetLastError()));
  }
  auto ticks = [](const FILETIME& f) {
    return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  // FILETIME durations count 100 ns.
  return SelfUsage{static_cast<uint64_t>(c.WorkingSetSize),
                   static_cast<double>(ticks(kernel) + ticks(user)) / 1e7};
}

// The process heap gives whole free regions back by itself.
void releaseFreeMemory() {}

}  // namespace kavro::platform
