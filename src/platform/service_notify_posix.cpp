#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/service_notify.h"

namespace kavro::platform::notify {

Target fromEnvironment() {
  return parseTarget(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                     std::getenv("WATCHDOG_PID"), static_cast<long>(::getpid()));
}

Status send(const std::string& socket, std::string_view message) {
  auto error = [&](int err) {
    return fail("notify " + socket + ": " + std::generic_category().message(err), err);
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.empty() || socket.size() >= sizeof addr.sun_path) return error(EINVAL);
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());
  if (socket[0] == '@') {
    addr.sun_path[0] = '\0';  // an abstract name: no terminating NUL counts
  } else if (socket[0] != '/') {
    return error(EINVAL);
  } else {
    len += 1;
  }
  // Never blocks: a manager that stopped reading must not hold the watchdog up.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return error(errno);
  const ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&addr), len);
  const int err = errno;
  ::close(fd);
  if (n < 0) return error(err);
  return {};
}

}  // namespace kavro::platform::notify
