// The waker is a pipe: the I/O thread polls its read end, any thread
// writes a byte to the other. Both ends are non-blocking, so a wake never
// waits (a full pipe already wakes) and a drain stops when it is empty.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "mqtt/socket_ops.h"
#include "mqtt/transport.h"

namespace kavro::mqtt {

namespace {

int fd(SocketHandle s) { return static_cast<int>(s); }

bool makePipe(int fds[2]) {
#ifdef O_CLOEXEC
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) return true;
#endif
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
  return true;
}

}  // namespace

Waker::Waker() {
  int fds[2];
  if (makePipe(fds)) {
    readSide_ = fds[0];
    writeSide_ = fds[1];
  }
}

Waker::~Waker() {
  if (readSide_ != kNoSocket) ::close(fd(readSide_));
  if (writeSide_ != kNoSocket) ::close(fd(writeSide_));
}

void Waker::wake() {
  if (writeSide_ == kNoSocket) return;
  const char byte = 1;
  while (::write(fd(writeSide_), &byte, 1) < 0 && errno == EINTR) {
  }
}

void Waker::drain() {
  if (readSide_ == kNoSocket) return;
  char buf[256];
  while (true) {
    const ssize_t n = ::read(fd(readSide_), buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

Readiness pollOnce(const Waker& waker, SocketHandle stream, Interest interest,
                   SteadyClock::time_point until) {
  pollfd fds[2] = {};
  nfds_t n = 0;
  int wakerAt = -1, streamAt = -1;
  if (waker.ok()) {
    wakerAt = static_cast<int>(n);
    fds[n++] = {fd(waker.socket()), POLLIN, 0};
  }
  if (stream != kNoSocket) {
    streamAt = static_cast<int>(n);
    const short events =
        static_cast<short>((interest.read ? POLLIN : 0) | (interest.write ? POLLOUT : 0));
    fds[n++] = {fd(stream), events, 0};
  }
  Readiness r;
  if (::poll(fds, n, net::pollTimeoutMs(until)) <= 0) return r;
  if (wakerAt >= 0) r.woken = (fds[wakerAt].revents & POLLIN) != 0;
  if (streamAt >= 0) {
    const short ev = fds[streamAt].revents;
    r.readable = (ev & POLLIN) != 0;
    r.writable = (ev & POLLOUT) != 0;
    r.failed = (ev & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return r;
}

}  // namespace kavro::mqtt
