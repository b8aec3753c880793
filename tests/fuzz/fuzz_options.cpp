// Arguments are NUL-separated pieces of the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(cur);
  auto fs = kavro::agent::makeFlagSet();
  if (fs.parse(args) == kavro::agent::FlagSet::Outcome::kOk) {
    kavro::config::Config cfg;
    kavro::agent::applyOptions(fs, cfg);
  }
  (void)fs.usage();
  for (const auto& a : args) (void)kavro::agent::FlagSet::parseInt(a);
  return 0;
}
