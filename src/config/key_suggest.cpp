#include "config/key_suggest.h"

#include <algorithm>
#include <vector>

namespace kavro::config {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

size_t keyDistance(std::string_view a, std::string_view b) {
  // Three rows of the optimal-string-alignment table: keys are short.
  const size_t n = b.size();
  std::vector<size_t> before(n + 1), prev(n + 1), cur(n + 1);
  for (size_t j = 0; j <= n; ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= n; ++j) {
      const bool same = lower(a[i - 1]) == lower(b[j - 1]);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (same ? 0 : 1)});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        cur[j] = std::min(cur[j], before[j - 2] + 1);
      }
    }
    before.swap(prev);
    prev.swap(cur);
  }
  return prev[n];
}

std::optional<std::string> nearestKey(std::string_view key, std::span<const std::string> known) {
  std::optional<std::string> best;
  size_t bestDistance = 3;
  for (const std::string& k : known) {
    const size_t d = keyDistance(key, k);
    // A third of the longer key: "dry" is not a slip for "host".
    if (d < bestDistance && d * 3 <= std::max(key.size(), k.size())) {
      best = k;
      bestDistance = d;
    }
  }
  return best;
}

std::string unknownKeyMessage(std::string_view section, std::string_view key,
                              std::span<const std::string> known) {
  const std::string prefix = section.empty() ? std::string() : std::string(section) + ".";
  std::string out = "unknown key " + prefix + std::string(key);
  if (auto near = nearestKey(key, known)) out += " (did you mean " + prefix + *near + "?)";
  return out;
}

}  // namespace kavro::config
