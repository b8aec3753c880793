// Who may read the configuration. The installer locks its configuration
// folder to the administrators, and the agent checks at start whether other
// users can read the file it loaded (it may hold the broker password).
#pragma once

#include <string>

#include "core/error.h"

namespace kavro::platform {

// Creates `folder` (and its parents) when missing and gives it a protected
// access list: full control for SYSTEM and the Administrators group,
// inherited by the files and folders below it, and nothing for anybody
// else. Windows only; elsewhere it fails with "not available on this system".
Status restrictToAdministrators(const std::string& folder);

// The same access list on an existing file. Windows gives it to new files in
// such a folder by inheritance; Wine does not, and an existing file may
// predate the folder's list.
Status restrictFileToAdministrators(const std::string& file);

// True when a user other than the file's owner and the system's
// administrators (root, SYSTEM, Administrators) may read the file. On POSIX
// systems: world-readable, or group-readable by a group other than root's and
// the owner's own.
Result<bool> othersCanRead(const std::string& path);

}  // namespace kavro::platform
