// GPU sensors read from LibreHardwareMonitor's web server.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "providers/provider.h"

namespace kavro::providers {

std::unique_ptr<Provider> newGpuLhmProvider(std::string httpURL);

// One read of the sensor document, as a collection makes it, within
// `timeout`: the number of GPU readings it gives, or why it could not be read.
Result<size_t> readGpuDocumentOnce(const std::string& httpURL, std::chrono::milliseconds timeout);

}  // namespace kavro::providers
