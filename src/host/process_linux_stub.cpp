// Placeholder until the per-process queries land.
#include "host/process_linux.h"

namespace kavro::host {
Result<std::unique_ptr<Process>> openLinuxProcess(const std::string&, int32_t) {
  return fail("process queries not built");
}
}  // namespace kavro::host
