// The platform's TCP sockets as the streams use them: name lookup,
// non-blocking connect, send and receive. One implementation per platform
// (socket_ops_posix.cpp, socket_ops_windows.cpp), so that the streams above
// hold no platform code. Errors are the system's own words ("Connection
// refused"); the caller adds what was being done. Safe from any thread; a
// socket has one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "mqtt/transport.h"

namespace kavro::mqtt::net {

// One resolved address, as the platform's sockaddr.
struct Address {
  int family = 0;
  size_t length = 0;
  alignas(8) unsigned char bytes[128] = {};
};

// The TCP addresses of `host` (a name, a dotted IPv4 address or an IPv6
// address without brackets), in the order the resolver prefers. Blocks for
// as long as the lookup takes.
Result<std::vector<Address>> resolve(const std::string& host, uint16_t port);

// A non-blocking TCP socket (not inherited by child processes) whose connect
// to `address` has begun: kOk when it connected at once, kWouldBlock while
// it is under way, kError (and no socket) when it failed.
struct ConnectStart {
  SocketHandle socket = kNoSocket;
  IoStatus status = IoStatus::kError;
  std::string error;
};
ConnectStart startConnect(const Address& address);

// How a connect under way stands, without waiting: kOk connected,
// kWouldBlock still under way, kError failed (with the system's words).
IoResult connectOutcome(SocketHandle s);

// Sends are not delayed to gather small packets: an MQTT packet goes out
// whole and at once.
void setNoDelay(SocketHandle s);

// Moves bytes without blocking: kOk with the count, kWouldBlock, kClosed
// (receive: the peer's FIN), kError with the system's words. A send to a
// peer that has gone never raises a signal.
IoResult sendSome(SocketHandle s, const char* data, size_t len);
IoResult recvSome(SocketHandle s, char* buf, size_t len);

void closeSocket(SocketHandle s);

// Milliseconds for poll to wait until `until`: rounded up, so a wait never
// ends just before it and spins; 0 when it has passed.
int pollTimeoutMs(SteadyClock::time_point until);

}  // namespace kavro::mqtt::net
