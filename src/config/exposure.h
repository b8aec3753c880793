// Whether the configuration file the agent loaded is open to other users of
// the machine while it holds a secret (the broker password, a user name and
// password in a broker address, the log sink's API key). Logged once at
// start; the check itself is kept here so that other modes can reuse it.
#pragma once

#include <optional>
#include <string>

#include "config/config.h"

namespace kavro::config {

// User information in any of the comma-separated broker addresses, by the
// textual rule of config/redact.h: a password that keeps the address from
// parsing ("tcp://u:pa/ss@h:1883") counts too.
bool brokerHasCredentials(const std::string& brokers);

// A password or key among the values of `cfg`.
bool holdsSecret(const Config& cfg);

// The warning for the file at `path`, or nothing when other users cannot
// read it, or when it holds no secret and `evenWithoutSecrets` is false (the
// Windows service warns in both cases: its folder is meant for the
// administrators alone). A file that cannot be read or checked gives nothing:
// loading it reports that.
std::optional<std::string> readableConfigWarning(const std::string& path, bool evenWithoutSecrets);

}  // namespace kavro::config
