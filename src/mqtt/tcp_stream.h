// The TCP stream: the first step of every kind of stream (transport.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "mqtt/socket_ops.h"
#include "mqtt/transport.h"

namespace kavro::mqtt {

// Resolves `host` (a name, a dotted IPv4 address or a bracketed IPv6 one)
// and returns a stream that connects to each address in turn at step(),
// until one accepts, within `deadline`. Errors read "connect to
// <host>:<port>: <words>", with the host as written; for several addresses
// the words of the last failure, "timed out" at the deadline. Fails at once
// only when the name does not resolve.
Result<std::unique_ptr<Stream>> openTcpStream(const std::string& host, uint16_t port,
                                              SteadyClock::time_point deadline);

// The same over addresses already resolved, tried in this order; `where`
// ("<host>:<port>") names them in errors.
std::unique_ptr<Stream> tcpStreamTo(std::string where, std::vector<net::Address> addresses,
                                    SteadyClock::time_point deadline);

}  // namespace kavro::mqtt
