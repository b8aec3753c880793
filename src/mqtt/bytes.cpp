#include "mqtt/bytes.h"

#include "wire/utf8.h"

namespace kavro::mqtt {

uint8_t Reader::u8() {
  if (!ok_ || pos_ + 1 > bytes_.size()) {
    fail("packet cut short");
    return 0;
  }
  return static_cast<uint8_t>(bytes_[pos_++]);
}

uint16_t Reader::u16() {
  const uint16_t hi = u8();
  const uint16_t lo = u8();
  return static_cast<uint16_t>(hi << 8 | lo);
}

uint32_t Reader::u32() {
  const uint32_t hi = u16();
  return hi << 16 | u16();
}

uint32_t Reader::varint() {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t b = u8();
    if (!ok_) return 0;
    value |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  fail("variable byte integer longer than four bytes");
  return 0;
}

std::string_view Reader::bytes(size_t n) {
  if (!ok_ || n > bytes_.size() - pos_) {
    fail("packet cut short");
    return {};
  }
  std::string_view out = bytes_.substr(pos_, n);
  pos_ += n;
  return out;
}

std::string_view Reader::binary() { return bytes(u16()); }

std::string_view Reader::utf8() {
  std::string_view s = binary();
  if (ok_ && !mqttUtf8(s)) fail("string is not valid UTF-8");
  return ok_ ? s : std::string_view();
}

std::string_view Reader::rest() { return bytes(left()); }

void putU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void putU32(std::string& out, uint32_t v) {
  putU16(out, static_cast<uint16_t>(v >> 16));
  putU16(out, static_cast<uint16_t>(v & 0xFFFF));
}

void putVarint(std::string& out, uint32_t v) {
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v != 0);
}

size_t varintSize(uint32_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void putString(std::string& out, std::string_view s) {
  putU16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

bool mqttUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = wire::decodeUtf8(s, i, cp);
    if (n == 0 || cp == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace kavro::mqtt
