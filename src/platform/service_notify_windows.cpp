#include "platform/service_notify.h"

namespace kavro::platform::notify {

// Windows has no notify socket: the service reports to its control manager
// through platform/service.h, and its progress check runs in the agent.
Target fromEnvironment() { return {}; }

Status send(const std::string&, std::string_view) { return {}; }

}  // namespace kavro::platform::notify
