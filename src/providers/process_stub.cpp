// Placeholder until the process provider lands.
#include "providers/process.h"

namespace kavro::providers {
std::unique_ptr<Provider> newProcessProvider(const config::Config&, host::HostStats&) {
  return nullptr;
}
}  // namespace kavro::providers
