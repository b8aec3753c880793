// Besides not crashing, every string the writer produces must be valid JSON
// that reads back as the input whenever the input was valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "wire/encode.h"
#include "wire/json_writer.h"
#include "wire/topic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string js;
  kavro::wire::appendJsonString(js, in);
  auto parsed = nlohmann::json::parse(js, nullptr, false);
  if (parsed.is_discarded()) std::abort();
  bool validUtf8 = true;
  try {
    (void)nlohmann::json(std::string(in)).dump();
  } catch (...) {
    validUtf8 = false;
  }
  if (validUtf8 && parsed.get<std::string>() != in) std::abort();

  if (size >= 8) {
    double v;
    std::memcpy(&v, data, 8);
    std::string num;
    if (kavro::wire::appendJsonNumber(num, v)) {
      if (std::strtod(num.c_str(), nullptr) != v) std::abort();  // round trip
    }
  }
  auto third = size / 3;
  (void)kavro::wire::renderTopic(in.substr(0, third), in.substr(third, third), in.substr(2 * third),
                                 in);
  (void)kavro::wire::BuildTopic({in.substr(0, third), in.substr(third)});
  (void)kavro::wire::SanitizeTopicPart(in);
  return 0;
}
