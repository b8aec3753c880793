#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavro::config::Config cfg;
  (void)kavro::config::decodeYAML(std::string_view(reinterpret_cast<const char*>(data), size), cfg);
  (void)kavro::config::splitCSV(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
