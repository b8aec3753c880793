// <winsock2.h> before <windows.h>.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <cstring>

#include "mqtt/socket_ops.h"
#include "platform/win32_util.h"

namespace kavro::mqtt {

Status socketsReady() {
  static const int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) return fail("winsock start-up: " + platform::win::systemMessage(rc), rc);
  return {};
}

namespace net {

namespace {

SOCKET sock(SocketHandle s) { return static_cast<SOCKET>(s); }

// The system's sentence without its full stop, as a clause of a longer error.
std::string words(int code) {
  std::string text = platform::win::systemMessage(static_cast<unsigned long>(code));
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

IoResult failure(int code) { return {IoStatus::kError, 0, words(code)}; }

int clampLength(size_t len) { return static_cast<int>(std::min<size_t>(len, INT_MAX)); }

}  // namespace

Result<std::vector<Address>> resolve(const std::string& host, uint16_t port) {
  if (auto ready = socketsReady(); !ready) return std::unexpected(ready.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) return fail(words(rc), rc);
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(Address::bytes)) continue;
    Address a;
    a.family = ai->ai_family;
    a.length = ai->ai_addrlen;
    std::memcpy(a.bytes, ai->ai_addr, ai->ai_addrlen);
    out.push_back(a);
  }
  freeaddrinfo(list);
  if (out.empty()) return fail("no address to connect to");
  return out;
}

ConnectStart startConnect(const Address& address) {
  if (auto ready = socketsReady(); !ready)
    return {kNoSocket, IoStatus::kError, ready.error().message()};
  SOCKET s = WSASocketW(address.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return {kNoSocket, IoStatus::kError, words(WSAGetLastError())};
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    const int err = WSAGetLastError();
    closesocket(s);
    return {kNoSocket, IoStatus::kError, words(err)};
  }
  const auto handle = static_cast<SocketHandle>(s);
  if (connect(s, reinterpret_cast<const sockaddr*>(address.bytes),
              static_cast<int>(address.length)) == 0) {
    return {handle, IoStatus::kOk, {}};
  }
  const int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS) return {handle, IoStatus::kWouldBlock, {}};
  closesocket(s);
  return {kNoSocket, IoStatus::kError, words(err)};
}

IoResult connectOutcome(SocketHandle s) {
  WSAPOLLFD p{};
  p.fd = sock(s);
  p.events = POLLWRNORM;
  const int n = WSAPoll(&p, 1, 0);
  if (n < 0) return failure(WSAGetLastError());
  if (n == 0) return {IoStatus::kWouldBlock, 0, {}};
  // A refused connect shows as POLLERR, on some systems (Windows before
  // 10 version 2004, Wine) without POLLHUP or POLLWRNORM: it is a failure
  // now, not at the deadline.
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    int err = 0;
    int len = sizeof err;
    if (getsockopt(sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
      err = WSAGetLastError();
    }
    return failure(err != 0 ? err : WSAECONNREFUSED);
  }
  if ((p.revents & POLLWRNORM) != 0) return {IoStatus::kOk, 0, {}};
  return {IoStatus::kWouldBlock, 0, {}};
}

void setNoDelay(SocketHandle s) {
  const BOOL on = TRUE;
  setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

IoResult sendSome(SocketHandle s, const char* data, size_t len) {
  const int n = send(sock(s), data, clampLength(len), 0);
  if (n >= 0) return {IoStatus::kOk, static_cast<size_t>(n), {}};
  const int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return {IoStatus::kWouldBlock, 0, {}};
  return failure(err);
}

IoResult recvSome(SocketHandle s, char* buf, size_t len) {
  const int n = recv(sock(s), buf, clampLength(len), 0);
  if (n > 0) return {IoStatus::kOk, static_cast<size_t>(n), {}};
  if (n == 0) return {IoStatus::kClosed, 0, {}};
  const int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return {IoStatus::kWouldBlock, 0, {}};
  return failure(err);
}

void closeSocket(SocketHandle s) {
  if (s != kNoSocket) closesocket(sock(s));
}

}  // namespace net
}  // namespace kavro::mqtt
