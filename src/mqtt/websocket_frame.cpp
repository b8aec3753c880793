#include "mqtt/websocket_frame.h"

#include <algorithm>

namespace kavro::mqtt {

namespace {

bool isControl(Opcode op) { return (static_cast<uint8_t>(op) & 0x8) != 0; }

// Bytes of the extended length that follow the 7-bit length.
size_t extendedLengthBytes(uint8_t len7) { return len7 == 126 ? 2 : len7 == 127 ? 8 : 0; }

}  // namespace

std::string frameHeader(Opcode op, bool fin, uint64_t payloadLength,
                        const std::optional<FrameMask>& mask) {
  std::string h;
  h += static_cast<char>((fin ? 0x80 : 0x00) | static_cast<uint8_t>(op));
  const uint8_t maskBit = mask ? 0x80 : 0x00;
  if (payloadLength < 126) {
    h += static_cast<char>(maskBit | payloadLength);
  } else if (payloadLength <= 0xFFFF) {
    h += static_cast<char>(maskBit | 126);
    h += static_cast<char>(payloadLength >> 8);
    h += static_cast<char>(payloadLength & 0xFF);
  } else {
    h += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) h += static_cast<char>((payloadLength >> (8 * i)) & 0xFF);
  }
  if (mask) h.append(reinterpret_cast<const char*>(mask->data()), mask->size());
  return h;
}

void applyMask(char* data, size_t len, const FrameMask& mask, uint64_t offset) {
  for (size_t i = 0; i < len; ++i) data[i] = static_cast<char>(data[i] ^ mask[(offset + i) % 4]);
}

std::string encodeFrame(Opcode op, bool fin, std::string_view payload,
                        const std::optional<FrameMask>& mask) {
  std::string frame = frameHeader(op, fin, payload.size(), mask);
  const size_t start = frame.size();
  frame.append(payload);
  if (mask) applyMask(frame.data() + start, payload.size(), *mask, 0);
  return frame;
}

uint16_t closeCode(std::string_view payload) {
  if (payload.size() < 2) return 1005;
  return static_cast<uint16_t>(static_cast<uint8_t>(payload[0]) << 8 |
                               static_cast<uint8_t>(payload[1]));
}

FrameDecoder::Event FrameDecoder::fail(std::string error, size_t consumed) {
  state_ = State::kFailed;
  error_ = std::move(error);
  return {Event::Kind::kError, consumed, {}, error_};
}

// Judges the first two bytes, which is all it takes to refuse a frame.
std::string FrameDecoder::validateHeader() {
  const uint8_t b0 = header_[0], b1 = header_[1];
  if ((b0 & 0x70) != 0) return "websocket: reserved frame bits set (no extension was agreed)";
  if ((b1 & 0x80) != 0) return "websocket: the server sent a masked frame";
  const uint8_t op = b0 & 0x0F;
  const bool fin = (b0 & 0x80) != 0;
  switch (static_cast<Opcode>(op)) {
    case Opcode::kText:
      return "websocket: the server sent a text frame (MQTT travels in binary frames)";
    case Opcode::kBinary:
      if (inMessage_) return "websocket: a new message began inside a fragmented one";
      break;
    case Opcode::kContinuation:
      if (!inMessage_) return "websocket: a continuation frame without a message";
      break;
    case Opcode::kClose:
    case Opcode::kPing:
    case Opcode::kPong:
      if (!fin || (b1 & 0x7F) > 125) return "websocket: a fragmented or oversized control frame";
      break;
    default:
      return "websocket: unknown frame opcode " + std::to_string(op);
  }
  return {};
}

FrameDecoder::Event FrameDecoder::next(std::string_view in) {
  size_t used = 0;
  while (true) {
    if (state_ == State::kFailed) return {Event::Kind::kError, used, {}, error_};
    if (state_ == State::kHeader) {
      // Two bytes first: they say how long the header is.
      size_t need = 2;
      if (headerHave_ >= 2) need = 2 + extendedLengthBytes(header_[1] & 0x7F);
      while (headerHave_ < need) {
        if (used == in.size()) return {Event::Kind::kNeedMore, used, {}, {}};
        header_[headerHave_++] = static_cast<uint8_t>(in[used++]);
        if (headerHave_ == 2) {
          if (std::string why = validateHeader(); !why.empty()) return fail(std::move(why), used);
          need = 2 + extendedLengthBytes(header_[1] & 0x7F);
        }
      }
      uint64_t length = header_[1] & 0x7F;
      if (length >= 126) {
        length = 0;
        for (size_t i = 2; i < need; ++i) length = length << 8 | header_[i];
        if (length >> 63 != 0) return fail("websocket: frame length out of range", used);
      }
      opcode_ = static_cast<Opcode>(header_[0] & 0x0F);
      fin_ = (header_[0] & 0x80) != 0;
      remaining_ = length;
      headerHave_ = 0;
      control_.clear();
      state_ = State::kPayload;
      if (!isControl(opcode_)) inMessage_ = !fin_;
    }
    // The payload.
    if (isControl(opcode_)) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size() - used));
      control_.append(in.substr(used, n));
      used += n;
      remaining_ -= n;
      if (remaining_ > 0) return {Event::Kind::kNeedMore, used, {}, {}};
      state_ = State::kHeader;
      if (opcode_ == Opcode::kPing) return {Event::Kind::kPing, used, control_, {}};
      if (opcode_ == Opcode::kPong) return {Event::Kind::kPong, used, control_, {}};
      if (control_.size() == 1) return fail("websocket: a close frame with a broken status", used);
      return {Event::Kind::kClose, used, control_, {}};
    }
    if (remaining_ == 0) {
      state_ = State::kHeader;
      continue;
    }
    if (used == in.size()) return {Event::Kind::kNeedMore, used, {}, {}};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size() - used));
    remaining_ -= n;
    if (remaining_ == 0) state_ = State::kHeader;
    Event e{Event::Kind::kData, used + n, in.substr(used, n), {}};
    return e;
  }
}

}  // namespace kavro::mqtt
