// WebSocket framing (RFC 6455 section 5) for the client side of an MQTT
// connection: frames the client sends are masked, frames the server sends
// are not. Pure functions and a decoder that does no I/O, so the framing is
// tested and fuzzed on bytes alone. Not thread-safe per decoder; the free
// functions are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::mqtt {

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

using FrameMask = std::array<uint8_t, 4>;

// The header of a frame: 2 to 14 bytes, the mask last when there is one.
std::string frameHeader(Opcode op, bool fin, uint64_t payloadLength,
                        const std::optional<FrameMask>& mask);

// XORs `len` payload bytes with the mask in place; `offset` is the position
// of data[0] within the frame's payload (masking is its own inverse).
void applyMask(char* data, size_t len, const FrameMask& mask, uint64_t offset);

// A whole frame, masked when a mask is given.
std::string encodeFrame(Opcode op, bool fin, std::string_view payload,
                        const std::optional<FrameMask>& mask);

// The status code of a close frame's payload; 1005 ("no status") when the
// payload is empty.
uint16_t closeCode(std::string_view payload);

// Turns the bytes a server sends into the MQTT byte stream and the control
// frames, however the bytes are cut. The payload of a data frame is handed
// out piece by piece as it arrives, so nothing bounds a frame's length but
// the 63 bits the protocol gives it, and the decoder itself holds at most a
// header (14 bytes) and a control frame (125 bytes).
//
// Data must come in binary frames: MQTT over WebSocket requires the receiver
// to close the connection on any other data frame, so a text frame is an
// error. Fragmented messages (continuation frames) are joined; control
// frames may arrive between their fragments. Errors are final: every later
// call repeats the first one.
class FrameDecoder {
 public:
  struct Event {
    enum class Kind { kNeedMore, kData, kPing, kPong, kClose, kError };
    Kind kind = Kind::kNeedMore;
    // How many bytes of the input this call used.
    size_t consumed = 0;
    // kData: the next piece of the stream (a view into the input);
    // kPing, kPong, kClose: the frame's payload (valid until the next call).
    std::string_view payload;
    std::string error;  // kError
  };

  // Decodes from the start of `in` up to the first event. kNeedMore means
  // every byte was used and more are needed; otherwise call again with the
  // bytes after `consumed`.
  Event next(std::string_view in);

 private:
  Event fail(std::string error, size_t consumed);
  std::string validateHeader();

  enum class State { kHeader, kPayload, kFailed };
  State state_ = State::kHeader;
  uint8_t header_[14] = {};
  size_t headerHave_ = 0;
  Opcode opcode_ = Opcode::kBinary;
  bool fin_ = true;
  uint64_t remaining_ = 0;
  bool inMessage_ = false;  // a fragmented message awaits its continuation
  std::string control_;     // payload of the control frame being read
  std::string error_;
};

}  // namespace kavro::mqtt
