// GPU sensors read from LibreHardwareMonitor's web server.
#pragma once

#include <memory>
#include <string>

#include "providers/provider.h"

namespace kavro::providers {

std::unique_ptr<Provider> newGpuLhmProvider(std::string httpURL);

}  // namespace kavro::providers
