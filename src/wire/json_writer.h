// A small JSON writer that produces exactly the forms the wire format
// fixes (Go's encoding/json forms): shortest round-trip numbers, plain
// decimal in [1e-6, 1e21), exponent form outside, and HTML-safe escapes.
// Appends into a caller-owned string so encoding allocates nothing more.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kavro::wire {

// Number text for a finite double; error "json: unsupported value: NaN|+Inf|-Inf".
Status appendJsonNumber(std::string& out, double v);
void appendJsonInt(std::string& out, int64_t v);
// Quoted, escaped string. Invalid UTF-8 bytes become \ufffd each.
void appendJsonString(std::string& out, std::string_view s);

// Writes one object's members in call order. Commas are handled here.
// Nested objects and arrays: key() (or the keyed begin calls) then the
// value; inside an array, values without keys.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  void beginObject() {
    separate();
    out_.push_back('{');
    needComma_ = false;
  }
  void beginObject(std::string_view k) {
    key(k);
    beginObject();
  }
  void endObject() {
    out_.push_back('}');
    needComma_ = true;
  }
  void beginArray(std::string_view k) {
    key(k);
    out_.push_back('[');
    needComma_ = false;
  }
  void endArray() {
    out_.push_back(']');
    needComma_ = true;
  }
  void key(std::string_view k);
  Status number(std::string_view k, double v);
  void integer(std::string_view k, int64_t v);
  void string(std::string_view k, std::string_view v);
  // An array element.
  void string(std::string_view v);

 private:
  void separate() {
    if (needComma_) out_.push_back(',');
    needComma_ = false;
  }
  std::string& out_;
  bool needComma_ = false;
};

}  // namespace kavro::wire
