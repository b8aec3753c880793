// SHA-1 (FIPS 180-4), for the WebSocket handshake's accept key only: the
// key proves that the server understood the upgrade, it protects nothing.
// Kept here rather than taken from OpenSSL so that a plain ws:// connection
// never loads libcrypto. Pure; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kavro::mqtt {

using Sha1Digest = std::array<uint8_t, 20>;

Sha1Digest sha1(std::string_view data);

}  // namespace kavro::mqtt
