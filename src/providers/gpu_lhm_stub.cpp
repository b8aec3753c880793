// Placeholder until the GPU provider lands.
#include "providers/gpu_lhm.h"

namespace kavro::providers {
std::unique_ptr<Provider> newGpuLhmProvider(std::string) { return nullptr; }
}  // namespace kavro::providers
