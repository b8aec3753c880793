// The one process-wide log. Each call writes one whole line to stderr, or
// to the log file once toFile() has succeeded:
//   2024/03/01 08:15:30 kavro-metrics: message
// Lines from different threads never interleave. There are no levels.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log_file.h"

namespace kavro::log {

void line(std::string_view message);

// Ends the process with exit status 1 after logging the message (also to the
// notice sink, as an error) and calling the fatal hook.
[[noreturn]] void fatal(std::string_view message);

// A second destination for the few lines an administrator must find even
// when the log file never opened: the errors that end the program (fatal)
// and the lines given to notice(). The Windows service points it at the
// Event Log. The sink is called outside the logger's lock and must not log.
enum class Notice { kError, kWarning, kInfo };
void setNoticeSink(std::function<void(Notice, std::string_view)> sink);

// Called by fatal() just before the process ends (the Windows service tells
// its manager it stopped). Pass nullptr to remove it.
void setFatalHook(std::function<void()> hook);

// line(message), and the message to the notice sink when one is set.
void notice(Notice kind, std::string_view message);

// Tests capture lines here; pass nullptr to restore stderr.
void setSink(std::function<void(std::string_view)> sink);

// From now on lines go to `path` (rotated by size, see RotatingFile)
// instead of stderr. A line the file refuses goes to stderr, so nothing is
// lost silently. The error is the system's reason for not opening the file.
Status toFile(const std::string& path, uint64_t maxBytes = kRotateBytes, int keep = kKeepFiles);

// "YYYY/MM/DD HH:MM:SS kavro-metrics: " for the current local time.
std::string prefix();

}  // namespace kavro::log
