// Whether a file can be read by accounts other than its owner: the check
// for a configuration file that holds a password or key.
#pragma once

#include <string>

#include "core/error.h"

namespace kavro::platform {

// POSIX: the "others" read bit (a group is left alone: a service's own group
// reading its configuration is the usual set-up). Windows: an allow entry of
// the file's DACL that grants reading to anyone but the owner, SYSTEM and the
// Administrators group, or no DACL at all. The error is the system's reason
// for not being able to tell.
Result<bool> readableByOthers(const std::string& path);

}  // namespace kavro::platform
