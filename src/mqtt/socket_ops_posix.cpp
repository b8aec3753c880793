#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mqtt/socket_ops.h"

namespace kavro::mqtt {

// Nothing to set up: the sockets need no library start-up here, and sends
// avoid SIGPIPE themselves (MSG_NOSIGNAL), so no process-wide disposition
// is changed.
Status socketsReady() { return {}; }

namespace net {

namespace {

int fd(SocketHandle s) { return static_cast<int>(s); }

IoResult failure(int err) { return {IoStatus::kError, 0, std::strerror(err)}; }

}  // namespace

Result<std::vector<Address>> resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) return fail(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(Address::bytes)) continue;
    Address a;
    a.family = ai->ai_family;
    a.length = ai->ai_addrlen;
    std::memcpy(a.bytes, ai->ai_addr, ai->ai_addrlen);
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  if (out.empty()) return fail("no address to connect to");
  return out;
}

ConnectStart startConnect(const Address& address) {
#ifdef SOCK_CLOEXEC
  const int s = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
#else
  const int s = ::socket(address.family, SOCK_STREAM, 0);
  if (s >= 0) {
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
  }
#endif
  if (s < 0) return {kNoSocket, IoStatus::kError, std::strerror(errno)};
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  if (::connect(s, reinterpret_cast<const sockaddr*>(address.bytes),
                static_cast<socklen_t>(address.length)) == 0) {
    return {s, IoStatus::kOk, {}};
  }
  if (errno == EINPROGRESS || errno == EINTR) return {s, IoStatus::kWouldBlock, {}};
  const int err = errno;
  ::close(s);
  return {kNoSocket, IoStatus::kError, std::strerror(err)};
}

IoResult connectOutcome(SocketHandle s) {
  pollfd p{fd(s), POLLOUT, 0};
  const int n = ::poll(&p, 1, 0);
  if (n < 0) return errno == EINTR ? IoResult{IoStatus::kWouldBlock, 0, {}} : failure(errno);
  if (n == 0) return {IoStatus::kWouldBlock, 0, {}};
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return failure(errno);
  if (err != 0) return failure(err);
  if ((p.revents & (POLLERR | POLLHUP)) != 0) return failure(ECONNREFUSED);
  return {IoStatus::kOk, 0, {}};
}

void setNoDelay(SocketHandle s) {
  const int on = 1;
  ::setsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

IoResult sendSome(SocketHandle s, const char* data, size_t len) {
#ifdef MSG_NOSIGNAL
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;
#endif
  while (true) {
    const ssize_t n = ::send(fd(s), data, len, kFlags);
    if (n >= 0) return {IoStatus::kOk, static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::kWouldBlock, 0, {}};
    return failure(errno);
  }
}

IoResult recvSome(SocketHandle s, char* buf, size_t len) {
  while (true) {
    const ssize_t n = ::recv(fd(s), buf, len, 0);
    if (n > 0) return {IoStatus::kOk, static_cast<size_t>(n), {}};
    if (n == 0) return {IoStatus::kClosed, 0, {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::kWouldBlock, 0, {}};
    return failure(errno);
  }
}

void closeSocket(SocketHandle s) {
  if (s != kNoSocket) ::close(fd(s));
}

}  // namespace net
}  // namespace kavro::mqtt
