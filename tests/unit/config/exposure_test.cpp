#include "config/exposure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/subprocess.h"

namespace kavro::config {
namespace {

struct Case {
  const char* name;
  const char* content;
  mode_t mode;
  bool evenWithoutSecrets;
  const char* want;  // nullptr: no warning; else a part of it
};

TEST(ReadableConfigWarning, SecretsAndModes) {
  const Case cases[] = {
      {"password, world-readable", "password: s3cret\n", 0644, false,
       ", which holds a password or key; allow only"},
      {"api key, world-readable", "logging_api_key: k\n", 0604, false, "holds a password or key"},
      {"credentials in the broker address", "broker_url: tcp://u:p@h:1883\n", 0644, false,
       "holds a password or key"},
      {"password, owner only", "password: s3cret\n", 0600, false, nullptr},
      {"password, owner and root's group", "password: s3cret\n", 0640, false, nullptr},
      {"no secret, world-readable", "interval_seconds: 5\n", 0644, false, nullptr},
      {"no secret, world-readable, a service", "interval_seconds: 5\n", 0644, true,
       "other users can read"},
      {"no secret, owner only, a service", "interval_seconds: 5\n", 0600, true, nullptr},
  };
  kavro::testing::TempDir dir;
  for (const Case& c : cases) {
    std::string path = dir.file("config.yaml", c.content);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    // root's group, so that 0640 adds nobody whoever runs the test.
    if (::geteuid() == 0) ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    auto warning = readableConfigWarning(path, c.evenWithoutSecrets);
    if (!c.want) {
      EXPECT_FALSE(warning.has_value()) << c.name << ": " << warning.value_or("");
      continue;
    }
    ASSERT_TRUE(warning.has_value()) << c.name;
    EXPECT_NE(warning->find(c.want), std::string::npos) << c.name << ": " << *warning;
    EXPECT_EQ(warning->rfind("config: other users can read " + path, 0), 0u) << *warning;
    EXPECT_NE(warning->find("the folder " + dir.path()), std::string::npos) << *warning;
    EXPECT_EQ(warning->find("s3cret"), std::string::npos) << "no secret in the log";
  }
}

TEST(ReadableConfigWarning, NoFileNoWarning) {
  EXPECT_FALSE(readableConfigWarning("", true).has_value());
  EXPECT_FALSE(readableConfigWarning("/nonexistent/config.yaml", true).has_value());
}

}  // namespace
}  // namespace kavro::config
