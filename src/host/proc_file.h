// Reading procfs files, which report a size of 0 and so are read until EOF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kavro::host {

struct ProcFile {
  std::string text;
  bool truncated = false;  // more than `limit` bytes were there
};

// Reads at most `limit` bytes. Errors read "open <path>: <reason>" or
// "read <path>: <reason>" and carry errno.
Result<ProcFile> readProcFile(const std::string& path, size_t limit);

// "<what> <path>: <strerror(err)>", carrying err.
Error procOsError(std::string_view what, const std::string& path, int err);

}  // namespace kavro::host
