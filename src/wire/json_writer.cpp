#include "wire/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "wire/utf8.h"

namespace kavro::wire {

namespace {

// Lays out shortest round-trip digits in plain decimal. Fixed-format
// to_chars would print the exact binary value for large numbers
// (123456789012345683968), whereas the wire format wants the shortest
// digits padded with zeros (123456789012345680000).
void appendPlain(std::string& out, bool neg, std::string_view digits, int exp10) {
  if (neg) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  if (exp10 >= n - 1) {
    out.append(digits);
    out.append(static_cast<size_t>(exp10 - (n - 1)), '0');
  } else if (exp10 >= 0) {
    out.append(digits.substr(0, static_cast<size_t>(exp10) + 1));
    out.push_back('.');
    out.append(digits.substr(static_cast<size_t>(exp10) + 1));
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out.append(digits);
  }
}

}  // namespace

Status appendJsonNumber(std::string& out, double v) {
  if (std::isnan(v)) return fail("json: unsupported value: NaN");
  if (std::isinf(v))
    return fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");

  // Whole numbers below 2^53 (most counters) print as plain integers.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0 && !(v == 0 && std::signbit(v))) {
    appendJsonInt(out, static_cast<int64_t>(v));
    return {};
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // e.g. "-1.2345e-07"

  const double a = std::fabs(v);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    bool neg = sci.front() == '-';
    if (neg) sci.remove_prefix(1);
    size_t e = sci.find('e');
    int exp10 = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exp10);
    char digits[32];
    size_t nd = 0;
    for (size_t i = 0; i < e; ++i) {
      if (sci[i] != '.') digits[nd++] = sci[i];
    }
    appendPlain(out, neg, std::string_view(digits, nd), exp10);
    return {};
  }
  // Exponent form without leading zeros in the exponent: 1e-7, 1.5e+21.
  size_t e = sci.find('e');
  out.append(sci.substr(0, e + 2));  // mantissa, 'e', sign
  std::string_view ex = sci.substr(e + 2);
  while (ex.size() > 1 && ex.front() == '0') ex.remove_prefix(1);
  out.append(ex);
  return {};
}

void appendJsonInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;  // start of the pending run copied verbatim
  size_t i = 0;
  auto flush = [&](size_t upto) { out.append(s.data() + start, upto - start); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    char32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    if (n == 0) {
      flush(i);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript parsers.
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush(i);
  out.push_back('"');
}

void JsonWriter::key(std::string_view k) {
  separate();
  appendJsonString(out_, k);
  out_.push_back(':');
}

Status JsonWriter::number(std::string_view k, double v) {
  // Check before writing anything so a failed member leaves no half text.
  if (!std::isfinite(v)) {
    std::string scratch;
    return appendJsonNumber(scratch, v);
  }
  key(k);
  needComma_ = true;
  return appendJsonNumber(out_, v);
}

void JsonWriter::integer(std::string_view k, int64_t v) {
  key(k);
  appendJsonInt(out_, v);
  needComma_ = true;
}

void JsonWriter::string(std::string_view k, std::string_view v) {
  key(k);
  appendJsonString(out_, v);
  needComma_ = true;
}

void JsonWriter::string(std::string_view v) {
  separate();
  appendJsonString(out_, v);
  needComma_ = true;
}

}  // namespace kavro::wire
