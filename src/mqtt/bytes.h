// The standard's data representations (two- and four-byte integers, the
// Variable Byte Integer, length-prefixed strings and binary data) over a
// byte buffer. A Reader never reads past its bytes: every read after the
// first failure yields nothing, and ok() tells whether all went well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavro::mqtt {

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  bool empty() const { return pos_ >= bytes_.size(); }
  size_t left() const { return ok_ ? bytes_.size() - pos_ : 0; }
  // Why the first failure happened ("" while ok).
  const std::string& problem() const { return problem_; }
  void fail(std::string why) {
    if (ok_) problem_ = std::move(why);
    ok_ = false;
  }

  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint32_t varint();  // Variable Byte Integer: at most four bytes, minimal or not
  std::string_view bytes(size_t n);
  std::string_view binary();  // two-byte length, then the bytes
  // A UTF-8 Encoded String: well-formed UTF-8 without U+0000.
  std::string_view utf8();
  std::string_view rest();

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
  bool ok_ = true;
  std::string problem_;
};

void putU8(std::string& out, uint8_t v);
void putU16(std::string& out, uint16_t v);
void putU32(std::string& out, uint32_t v);
void putVarint(std::string& out, uint32_t v);
size_t varintSize(uint32_t v);
// Two-byte length and the bytes; the caller keeps them within 65,535.
void putString(std::string& out, std::string_view s);

// Whether `s` is well-formed UTF-8 without U+0000, as MQTT wants its strings.
bool mqttUtf8(std::string_view s);

}  // namespace kavro::mqtt
