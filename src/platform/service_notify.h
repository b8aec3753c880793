// Telling the service manager how the agent is: systemd's notify protocol, a
// datagram of newline-separated "KEY=value" lines to the AF_UNIX socket named
// by $NOTIFY_SOCKET (a path, or an abstract name written with a leading '@').
// No library: the protocol is the datagram and nothing else.
//
// The agent sends READY=1 once start-up is done, STATUS=<text> when its state
// changes, WATCHDOG=1 while it makes progress and STOPPING=1 at a clean stop.
// Without $NOTIFY_SOCKET nothing is sent. On Windows there is no such
// manager: the target is always empty (the service's own progress check
// takes the watchdog's place there).
//
// Thread-safe: no shared state.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kavro::platform::notify {

struct Target {
  std::string socket;  // empty: nobody listens, nothing is sent
  // WATCHDOG_USEC, when it is meant for this process (WATCHDOG_PID unset or
  // equal to our pid); zero: no watchdog.
  std::chrono::microseconds watchdog{0};
};

// The target from the variables' values (null when unset) and this
// process's id. A WATCHDOG_USEC that is not a positive number, or a
// WATCHDOG_PID of another process, means no watchdog.
Target parseTarget(const char* socket, const char* watchdogUsec, const char* watchdogPid,
                   long ownPid);

// From this process's environment (always empty on Windows).
Target fromEnvironment();

// Sends `message` as one datagram to `socket`. The error names the socket.
Status send(const std::string& socket, std::string_view message);

}  // namespace kavro::platform::notify
