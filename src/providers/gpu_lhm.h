// GPU sensors read from LibreHardwareMonitor's web server.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "providers/provider.h"

namespace kavro::providers {

// LibreHardwareMonitor's web server serves its sensor tree here; the port is
// its default and not a setting of ours.
inline constexpr const char* kGpuDocumentURL = "http://localhost:8085/data.json";

// `kinds`: the `hardware` setting; {"gpu"} keeps the GPU figures, more
// kinds read every sensor of those kinds, each on its own topic.
std::unique_ptr<Provider> newGpuLhmProvider(std::string httpURL,
                                            std::vector<std::string> kinds = {"gpu"});

// One read of the sensor document, as a collection makes it, within
// `timeout`: the number of GPU readings it gives, or why it could not be read.
Result<size_t> readGpuDocumentOnce(const std::string& httpURL, std::chrono::milliseconds timeout);

}  // namespace kavro::providers
