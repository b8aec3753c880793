#include "publish/quick_drop.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro::publish {
namespace {

using namespace std::chrono_literals;

// A script of events: 'c' connected, 'q' lost 1 s later, 'l' lost 60 s
// later. The expected string marks the losses that report ('!') or not ('.').
std::string play(const std::string& script) {
  QuickDropDetector d;
  auto now = QuickDropDetector::Clock::time_point{} + 1h;
  std::string out;
  for (char e : script) {
    if (e == 'c') {
      d.connected(now);
      continue;
    }
    now += e == 'q' ? 1s : 60s;
    out += d.lost(now) ? '!' : '.';
    now += 1s;
  }
  return out;
}

TEST(QuickDropDetector, OncePerRunOfThreeQuickDrops) {
  struct Case {
    std::string script, want;
  } cases[] = {
      {"cqcqcq", "..!"},        // the third quick drop in a row
      {"cqcqcqcqcq", "..!.."},  // not again within the same run
      {
          "cqcqclcqcq",
          ".....",
      },                              // a long connection breaks the row
      {"cqcqcqclcqcqcq", "..!...!"},  // a new run after a long connection
      {"cqcqq", "..."},               // a loss without a connection in between is not a quick drop
  };
  for (const auto& c : cases) EXPECT_EQ(play(c.script), c.want) << c.script;
}

}  // namespace
}  // namespace kavro::publish
