// Base64 (RFC 4648, the standard alphabet with padding), for the WebSocket
// handshake's key and accept value. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kavro::mqtt {

std::string base64Encode(std::string_view bytes);

}  // namespace kavro::mqtt
