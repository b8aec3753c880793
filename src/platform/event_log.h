// The Windows Application log: the source the service writes to, and the
// text an event shows. Each event carries one log line as its only insertion
// string; the program's message table (packaging/windows/messages.mc, linked
// into kavro-metrics.exe) turns it into the event's description, so Event
// Viewer shows the same text as the log file.
//
// The registry calls need an administrator (the service runs as LocalSystem).
// On other systems every call fails with "the windows event log is not
// available on this system".
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kavro::platform::eventlog {

// Event types, and the message ids of the message table.
enum class Kind { kError = 1, kInfo = 2, kWarning = 3 };

// Registers `source` in the Application log with `messageFile` (an absolute
// path to the module holding the message table) as its EventMessageFile.
// Registering again replaces the file.
Status registerSource(std::string_view source, const std::string& messageFile);

// Removes the registration; a source that is not registered is no error.
Status unregisterSource(std::string_view source);

// The registered EventMessageFile of `source`.
Result<std::string> messageFileOf(std::string_view source);

// Writes one event of `kind` with `text` under `source`. Thread-safe.
Status report(std::string_view source, Kind kind, std::string_view text);

// The description Event Viewer shows for an event of `kind` with `text`,
// formatted from the message table of `messageFile` (what the viewer does
// with the registered EventMessageFile).
Result<std::string> render(const std::string& messageFile, Kind kind, std::string_view text);

}  // namespace kavro::platform::eventlog
