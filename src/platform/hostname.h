// The computer's DNS host name as the OS reports it.
#pragma once

#include <string>

#include "core/error.h"

namespace kavro::platform {

Result<std::string> dnsHostName();

}  // namespace kavro::platform
