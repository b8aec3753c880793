// GPU sensors read from LibreHardwareMonitor's web server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "providers/provider.h"

namespace kavro::providers {

// `kinds`: the `hardware` setting; {"gpu"} keeps the GPU figures, more
// kinds read every sensor of those kinds, each on its own topic.
std::unique_ptr<Provider> newGpuLhmProvider(std::string httpURL,
                                            std::vector<std::string> kinds = {"gpu"});

}  // namespace kavro::providers
