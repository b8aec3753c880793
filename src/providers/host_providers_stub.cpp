// Placeholder until the host providers land.
#include "providers/host_providers.h"

namespace kavro::providers {
std::vector<std::unique_ptr<Provider>> makeHostProviders(host::HostStats&, std::vector<std::string>) {
  return {};
}
}  // namespace kavro::providers
