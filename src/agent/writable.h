// The places a configuration makes the agent write to, and whether it can.
// Used by -check-config; each place is named by its setting so an operator
// knows what to change.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "core/error.h"

namespace kavro::agent {

struct WritablePlace {
  enum class Kind { kFile, kFolder };
  std::string setting;  // the YAML key ("log_file")
  std::string path;
  Kind kind = Kind::kFolder;
};

// One entry per setting that names a place in use with this configuration:
// the log file when set, the Vector data folder when log shipping is on.
// A new setting that names a place adds its entry here.
std::vector<WritablePlace> writablePlaces(const config::Config& cfg);

// Whether the agent could write there now. A folder (or a file's folder)
// that does not exist yet counts when the nearest existing folder above it
// takes a new entry, since the agent creates missing folders. Tried by
// creating and removing a file with an unguessable name; an existing file is
// opened for appending and left unchanged. The error reads
// "<path>: <reason>".
Status checkWritable(const WritablePlace& place);

}  // namespace kavro::agent
