// -check-config: loads the configuration exactly as a run does (file,
// environment, options, derived values), reports every problem found, one
// line each, tries the broker list once and reads the sensor server once,
// and prints the effective settings with secrets masked. It never publishes
// and never starts the log shipper.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "agent/flags.h"
#include "config/config.h"
#include "core/error.h"

namespace kavro::agent {

struct CheckLimits {
  std::chrono::milliseconds perBrokerAddress{5000};
  std::chrono::milliseconds gpuRead{3000};
};

// Writes the report to `out` and returns the exit status: 0 when no problem
// was found, 1 otherwise. Problem lines start with "problem: ".
// The list settings of figures name kinds from fixed sets, and mqtt_version
// one of two versions; a misspelt kind would otherwise silently publish
// nothing. A run refuses to start on it.
Status checkFigureKinds(const config::Config& cfg);

int checkConfig(const FlagSet& fs, std::FILE* out, const CheckLimits& limits = {});

}  // namespace kavro::agent
