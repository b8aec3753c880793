// ASCII helpers shared by the files of the sensor-tree reader
// (gpu_lhm_decode.cpp, gpu_lhm_text.cpp, gpu_lhm_value.cpp, gpu_lhm_walk.cpp).
// Not part of the provider's interface.
#pragma once

#include <cstddef>
#include <string_view>

namespace kavro::providers::lhm::ascii {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` equals `lowerB`, which is already lower case, ignoring ASCII
// letter case.
inline bool equalsIgnoreCase(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerB[i]) return false;
  }
  return true;
}

inline bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace kavro::providers::lhm::ascii
