// The one process-wide log. Each call writes one whole line to stderr:
//   2024/03/01 08:15:30 kavro-metrics: message
// Lines from different threads never interleave. There are no levels.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kavro::log {

void line(std::string_view message);

// Ends the process with exit status 1 after logging the message.
[[noreturn]] void fatal(std::string_view message);

// Tests capture lines here; pass nullptr to restore stderr.
void setSink(std::function<void(std::string_view)> sink);

// "YYYY/MM/DD HH:MM:SS kavro-metrics: " for the current local time.
std::string prefix();

}  // namespace kavro::log
