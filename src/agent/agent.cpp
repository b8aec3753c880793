#include "agent/agent.h"

namespace kavro::agent {
int run(int, char**) { return 0; }
}  // namespace kavro::agent
