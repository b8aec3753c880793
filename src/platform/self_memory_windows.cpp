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

// The process heap gives whole free regions back by itself.
void releaseFreeMemory() {}

}  // namespace kavro::platform
