#include "config/key_suggest.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavro::config {
namespace {

TEST(KeySuggest, NearestKnownKeyOnlyWhenItIsASlip) {
  const std::vector<std::string> top = {
      "interval_seconds", "broker_url",      "host",
      "dry_run",          "process_metrics", "process_interval_seconds"};
  struct Case {
    std::string key;
    std::string want;  // "" for no suggestion
  } cases[] = {
      {"intervall_seconds", "interval_seconds"},  // one letter too many
      {"hsot", "host"},                           // two letters swapped
      {"Broker_URL", "broker_url"},               // letter case
      {"proces_metrics", "process_metrics"},
      {"process_interval_secs", ""},  // too far from anything
      {"colour", ""},
      {"hat", ""},  // one edit from nothing, two from "host": too much of a short key
  };
  for (const auto& c : cases) {
    auto got = nearestKey(c.key, top);
    EXPECT_EQ(got.value_or(""), c.want) << c.key;
  }
}

TEST(KeySuggest, MessagesNameTheSection) {
  const std::vector<std::string> flags = {"cpu", "memory", "io", "threads", "fds", "info"};
  EXPECT_EQ(unknownKeyMessage("process_metrics", "thread", flags),
            "unknown key process_metrics.thread (did you mean process_metrics.threads?)");
  EXPECT_EQ(unknownKeyMessage("", "colour", flags), "unknown key colour");
}

}  // namespace
}  // namespace kavro::config
