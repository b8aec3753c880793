// Drives a transport stream (mqtt/transport.h) the way the MQTT I/O thread
// does: step() and read/write as pollOnce reports the socket ready. Every
// loop is bounded in time. Also the bytes of the few MQTT 3.1.1 packets the
// transport tests exchange with a real broker.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "mqtt/transport.h"

namespace kavro::testing {

using namespace std::chrono_literals;

// Steps `s` until it is open or has failed, or `bound` has passed (then
// kWouldBlock).
mqtt::IoResult openStream(mqtt::Stream& s, std::chrono::milliseconds bound = 10s);

struct Exchanged {
  std::string received;
  mqtt::IoResult last;  // kOk when all was sent and `want` bytes came
};

// Writes all of `out` (offering the rest again after a partial write), and
// reads until `want` bytes have come. Stops at the first kClosed or kError,
// or when `bound` has passed (then last is kWouldBlock).
Exchanged exchange(mqtt::Stream& s, std::string_view out, size_t want,
                   std::chrono::milliseconds bound = 10s);

// Reads until the stream ends and returns how (kClosed or kError), or
// kWouldBlock when it did not end within `bound`. Data is dropped.
mqtt::IoResult readToEnd(mqtt::Stream& s, std::chrono::milliseconds bound = 10s);

// CONNECT, MQTT 3.1.1, clean session, keep-alive 60 s.
std::string connectPacket(std::string_view clientId);
// CONNACK: session not present, accepted.
inline const std::string kConnack("\x20\x02\x00\x00", 4);
inline const std::string kDisconnect("\xe0\x00", 2);

}  // namespace kavro::testing
