#include "platform/self_memory.h"

#include <fmt/format.h>

namespace kavro::platform {

std::string selfMemoryLine(std::chrono::seconds after, const SelfMemory& m) {
  return fmt::format("agent: memory after {} s: private bytes {} kB, working set {} kB, peak working set {} kB",
                     after.count(), m.privateBytes / 1024, m.workingSetBytes / 1024,
                     m.peakWorkingSetBytes / 1024);
}

}  // namespace kavro::platform
