#include "platform/service_notify.h"

#include <charconv>
#include <cstring>

namespace kavro::platform::notify {

namespace {

// A whole decimal number above zero, or nothing.
bool positiveNumber(const char* s, long long& out) {
  if (s == nullptr || *s == '\0') return false;
  const char* end = s + std::strlen(s);
  auto [p, ec] = std::from_chars(s, end, out);
  return ec == std::errc() && p == end && out > 0;
}

}  // namespace

Target parseTarget(const char* socket, const char* watchdogUsec, const char* watchdogPid,
                   long ownPid) {
  Target t;
  if (socket == nullptr || *socket == '\0') return t;
  t.socket = socket;
  long long usec = 0;
  if (!positiveNumber(watchdogUsec, usec)) return t;
  // systemd sets WATCHDOG_PID so that a child that inherited the variables
  // does not feed the watchdog for its parent.
  if (watchdogPid != nullptr && *watchdogPid != '\0') {
    long long pid = 0;
    if (!positiveNumber(watchdogPid, pid) || pid != ownPid) return t;
  }
  t.watchdog = std::chrono::microseconds(usec);
  return t;
}

}  // namespace kavro::platform::notify
