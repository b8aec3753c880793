// The agent's entry point: options, start-up, the collection loop, shutdown.
#pragma once

namespace kavro::agent {

// Returns the process exit status (fatal paths exit directly with 1).
int run(int argc, char** argv);

}  // namespace kavro::agent
