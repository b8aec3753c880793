// WebSocket (RFC 6455) over another stream, TCP or TLS, carrying MQTT in
// binary frames (transport.h).
#pragma once

#include <memory>

#include "core/error.h"
#include "mqtt/transport.h"

namespace kavro::mqtt {

// Wraps `inner`, not yet open: step() opens it, sends the upgrade request
// for `ep.path` with the subprotocol "mqtt", and judges the answer, all
// before `deadline`. Failures read "websocket upgrade refused: HTTP <code>"
// or "websocket upgrade failed: <why>"; the inner stream's errors pass
// through unchanged.
//
// Once open, each write() sends one binary frame, masked with a fresh
// random mask; a frame cut short by a full socket is finished from the data
// offered next, before anything else goes out. read() hands out the
// payload of the server's data frames; pings are answered, pongs ignored,
// and a close frame is answered and reported as kClosed. A bad frame is
// kError ("websocket: <why>").
//
// Fails at once when the host or path cannot be written into a request
// (spaces, control characters): "websocket: ...".
Result<std::unique_ptr<Stream>> openWebSocketStream(std::unique_ptr<Stream> inner,
                                                    const Endpoint& ep,
                                                    SteadyClock::time_point deadline);

}  // namespace kavro::mqtt
