// WSAPoll waits on sockets only, so the waker is a connected pair of
// loopback TCP sockets: any thread sends a byte on one, the I/O thread
// polls the other.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <climits>

#include "mqtt/socket_ops.h"
#include "mqtt/transport.h"

namespace kavro::mqtt {

namespace {

SOCKET sock(SocketHandle s) { return static_cast<SOCKET>(s); }

SOCKET newSocket() {
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// A connected pair over 127.0.0.1. The listener takes one connection and
// checks that it is the one made here, not another local process's that
// raced to its port.
bool makePair(SOCKET& readSide, SOCKET& writeSide) {
  SOCKET listener = newSocket();
  if (listener == INVALID_SOCKET) return false;
  const BOOL on = TRUE;
  setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
             sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  SOCKET writer = INVALID_SOCKET, reader = INVALID_SOCKET;
  bool ok = bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
            (writer = newSocket()) != INVALID_SOCKET &&
            connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    sockaddr_in peer{}, mine{};
    int peerLen = sizeof peer, mineLen = sizeof mine;
    reader = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    ok = reader != INVALID_SOCKET &&
         getsockname(writer, reinterpret_cast<sockaddr*>(&mine), &mineLen) == 0 &&
         sameAddress(peer, mine);
  }
  closesocket(listener);
  u_long nonBlocking = 1;
  ok = ok && ioctlsocket(reader, FIONBIO, &nonBlocking) == 0 &&
       ioctlsocket(writer, FIONBIO, &nonBlocking) == 0;
  if (!ok) {
    if (reader != INVALID_SOCKET) closesocket(reader);
    if (writer != INVALID_SOCKET) closesocket(writer);
    return false;
  }
  setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  readSide = reader;
  writeSide = writer;
  return true;
}

}  // namespace

Waker::Waker() {
  if (!socketsReady()) return;
  SOCKET reader, writer;
  if (makePair(reader, writer)) {
    readSide_ = static_cast<SocketHandle>(reader);
    writeSide_ = static_cast<SocketHandle>(writer);
  }
}

Waker::~Waker() {
  if (readSide_ != kNoSocket) closesocket(sock(readSide_));
  if (writeSide_ != kNoSocket) closesocket(sock(writeSide_));
}

void Waker::wake() {
  if (writeSide_ == kNoSocket) return;
  const char byte = 1;
  send(sock(writeSide_), &byte, 1, 0);  // a full buffer already wakes
}

void Waker::drain() {
  if (readSide_ == kNoSocket) return;
  char buf[256];
  while (recv(sock(readSide_), buf, sizeof buf, 0) > 0) {
  }
}

Readiness pollOnce(const Waker& waker, SocketHandle stream, Interest interest,
                   SteadyClock::time_point until) {
  WSAPOLLFD fds[2] = {};
  ULONG n = 0;
  int wakerAt = -1, streamAt = -1;
  if (waker.ok()) {
    wakerAt = static_cast<int>(n);
    fds[n].fd = sock(waker.socket());
    fds[n++].events = POLLRDNORM;
  }
  if (stream != kNoSocket) {
    streamAt = static_cast<int>(n);
    fds[n].fd = sock(stream);
    fds[n++].events =
        static_cast<SHORT>((interest.read ? POLLRDNORM : 0) | (interest.write ? POLLWRNORM : 0));
  }
  Readiness r;
  if (n == 0) {
    Sleep(static_cast<DWORD>(net::pollTimeoutMs(until)));
    return r;
  }
  if (WSAPoll(fds, n, net::pollTimeoutMs(until)) <= 0) return r;
  if (wakerAt >= 0) r.woken = (fds[wakerAt].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
  if (streamAt >= 0) {
    const SHORT ev = fds[streamAt].revents;
    r.readable = (ev & POLLRDNORM) != 0;
    r.writable = (ev & POLLWRNORM) != 0;
    r.failed = (ev & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return r;
}

}  // namespace kavro::mqtt
