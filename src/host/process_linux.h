// Per-process queries on Linux, read from <procRoot>/<pid>/...
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "host/host_stats.h"

namespace kavro::host {

// Error when <procRoot>/<pid> does not exist or its stat cannot be read.
Result<std::unique_ptr<Process>> openLinuxProcess(const std::string& procRoot, int32_t pid);

}  // namespace kavro::host
