// The command-line options (one per row of the settings table, plus the
// agent's own) and their effect on the configuration.
#pragma once

#include <string>
#include <vector>

#include "agent/flags.h"
#include "config/config.h"

namespace kavro::agent {

FlagSet makeFlagSet();

// Overrides from the parsed options, applied to the loaded record.
void applyOptions(const FlagSet& fs, config::Config& cfg);

// Host name, client identifier and default disk path, each only when still
// empty. `hostname` is asked only when the host is empty.
Status applyDerived(config::Config& cfg, Result<std::string> (*hostname)());

// The default disk path of this platform ("C:\" on Windows, "/" elsewhere).
const char* defaultDiskPath();

}  // namespace kavro::agent
