#include "support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kavro::testing {

using Clock = std::chrono::steady_clock;

NotifySocket::NotifySocket(const std::string& tag)
    : name_("@kavro-" + tag + "-" + std::to_string(::getpid())) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name_.data(), name_.size());
  addr.sun_path[0] = '\0';
  bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr),
                              offsetof(sockaddr_un, sun_path) + name_.size()) == 0;
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<NotifySocket::Datagram> NotifySocket::collect(std::chrono::milliseconds span) {
  std::vector<Datagram> out;
  const auto end = Clock::now() + span;
  for (int i = 0; i < 100000 && Clock::now() < end; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) != 1) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) out.push_back({Clock::now(), std::string(buf, static_cast<size_t>(n))});
  }
  return out;
}

}  // namespace kavro::testing
