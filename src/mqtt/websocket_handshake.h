// The WebSocket opening handshake of a client (RFC 6455 section 4): the
// HTTP/1.1 upgrade request asking for the "mqtt" subprotocol, and the
// judgement of the server's answer. Pure functions over text; safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavro::mqtt {

// An answer whose header has not ended within this many bytes is refused.
inline constexpr size_t kMaxUpgradeResponse = 16384;

// The Host header's value: the host as written in the address (an IPv6
// address in brackets), with ":port" unless the port is the scheme's own
// (80 for ws, 443 for wss).
std::string hostHeader(std::string_view host, uint16_t port, bool tls);

// Whether `text` can go into the request line or a header as it is: no
// spaces, control characters or bytes outside ASCII.
bool safeInRequest(std::string_view text);

// The request. `key` is the Sec-WebSocket-Key: 16 random bytes in base64.
std::string upgradeRequest(std::string_view hostHeaderValue, std::string_view path,
                           std::string_view key);

// The Sec-WebSocket-Accept a server must answer `key` with.
std::string acceptFor(std::string_view key);

struct UpgradeOutcome {
  enum class Kind { kNeedMore, kOk, kError };
  Kind kind = Kind::kNeedMore;
  // kOk: the length of the answer's header; the bytes after it are the
  // first frames.
  size_t headerLength = 0;
  // kError: "websocket upgrade refused: HTTP 404" when the server said no,
  // "websocket upgrade failed: <why>" when its answer is not a valid yes.
  std::string error;
};

// Judges the bytes received so far in answer to a request made with `key`.
UpgradeOutcome parseUpgradeResponse(std::string_view received, std::string_view key);

}  // namespace kavro::mqtt
