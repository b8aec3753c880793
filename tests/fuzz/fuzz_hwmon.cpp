// A hwmon chip's files are written by drivers and, under a configured root,
// by anything; any names and contents must give readings or none. The input
// is split at NUL bytes into alternating file names and contents.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "host/hwmon_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> files;
  while (!in.empty()) {
    const size_t a = in.find('\0');
    std::string name(in.substr(0, a));
    in.remove_prefix(a == in.npos ? in.size() : a + 1);
    const size_t b = in.find('\0');
    std::string content(in.substr(0, b));
    in.remove_prefix(b == in.npos ? in.size() : b + 1);
    files[std::move(name)] = std::move(content);
  }
  const auto chip = kavro::host::hwmon::parseChip(files);
  if (chip.name.empty() || chip.name.size() > 64 || chip.kind.empty()) std::abort();
  for (const auto& r : chip.readings) {
    if (!std::isfinite(r.value) || r.label.empty() || r.label.size() > 64) std::abort();
    if (r.unit != "C" && r.unit != "rpm" && r.unit != "V" && r.unit != "W") std::abort();
  }
  return 0;
}
