// The value parser of the sensor-tree reader: a formatted reading such as
// "1,5 GB" to a number, with Go's float syntax.
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "providers/gpu_lhm_ascii.h"
#include "providers/gpu_lhm_parse.h"

namespace kavro::providers::lhm {

namespace {

using ascii::equalsIgnoreCase;
using ascii::isDigit;
using ascii::isHexDigit;
using ascii::lowerAscii;

std::optional<double> special(std::string_view s) {
  bool neg = false, signed_ = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    signed_ = true;
    s.remove_prefix(1);
  }
  if (equalsIgnoreCase(s, "inf") || equalsIgnoreCase(s, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (!signed_ && equalsIgnoreCase(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

// Go's rule: an underscore may only stand between two digits (a base prefix
// counts as a digit).
bool underscoreOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = lowerAscii(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c) || (hex && isHexDigit(c))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

std::optional<double> parseGoFloat(std::string_view s) {
  if (auto v = special(s)) return v;

  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && lowerAscii(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  // `digits` gets the number without sign, prefix and underscores, in the
  // form std::from_chars reads. `nd` counts mantissa digits, `dp` is the
  // count before the point and `firstNonZero` the index of the first
  // significant digit: together they tell overflow from underflow.
  std::string digits;
  bool underscores = false, sawDot = false, sawDigits = false;
  long long nd = 0, dp = 0, firstNonZero = -1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawDot) break;
      sawDot = true;
      dp = nd;
      digits.push_back('.');
      continue;
    }
    if (isDigit(c) || (hex && isHexDigit(c))) {
      sawDigits = true;
      if (c != '0' && firstNonZero < 0) firstNonZero = nd;
      ++nd;
      digits.push_back(c);
      continue;
    }
    break;
  }
  if (!sawDot) dp = nd;
  if (!sawDigits) return std::nullopt;

  long long exp = 0;
  const char expChar = hex ? 'p' : 'e';
  if (i < s.size() && lowerAscii(s[i]) == expChar) {
    digits.push_back(expChar);
    ++i;
    if (i >= s.size()) return std::nullopt;
    int esign = 1;
    if (s[i] == '+' || s[i] == '-') {
      if (s[i] == '-') esign = -1;
      digits.push_back(s[i]);
      ++i;
    }
    if (i >= s.size() || !isDigit(s[i])) return std::nullopt;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      digits.push_back(s[i]);
      if (exp < 100000) exp = exp * 10 + (s[i] - '0');
    }
    exp *= esign;
  } else if (hex) {
    return std::nullopt;  // a hexadecimal float needs its 'p' exponent
  }
  if (i != s.size()) return std::nullopt;
  if (underscores && !underscoreOK(s)) return std::nullopt;

  double v = 0;
  const char* first = digits.data();
  const char* last = first + digits.size();
  auto [ptr, ec] =
      std::from_chars(first, last, v, hex ? std::chars_format::hex : std::chars_format::general);
  if (ptr != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // The leading digit's place, scaled to the exponent's base, decides.
    const long long scaled = (dp - firstNonZero) * (hex ? 4 : 1) + exp;
    if (firstNonZero >= 0 && scaled > 0) return std::nullopt;  // overflow: a range error
    return neg ? -0.0 : 0.0;                                   // underflow: zero
  }
  if (ec != std::errc()) return std::nullopt;
  return neg ? -v : v;
}

double parseValue(std::string_view text) {
  std::vector<std::string_view> fields = splitFields(text);
  if (fields.empty()) return 0;
  std::string number(fields[0]);
  for (char& c : number) {
    if (c == ',') c = '.';
  }
  std::optional<double> v = parseGoFloat(number);
  if (!v) return 0;
  if (fields.size() < 2) return *v;
  const std::string_view unit = fields[1];
  if (unit == "KB" || unit == "KB/s") return *v * 1024.0;
  if (unit == "MB" || unit == "MB/s") return *v * 1048576.0;
  if (unit == "GB") return *v * 1073741824.0;
  return *v;
}

}  // namespace kavro::providers::lhm
