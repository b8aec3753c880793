// Writing a whole file that only its owner can read and write.
// POSIX: created 0600, and an existing file's mode is fixed before the new
// content is written. Windows: a DACL that admits only the owning account.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kavro::platform {

Status writeOwnerOnlyFile(const std::string& path, std::string_view content);

}  // namespace kavro::platform
