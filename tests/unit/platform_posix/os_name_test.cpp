#include "platform/os_name.h"

#include <gtest/gtest.h>

namespace kavro::platform {
namespace {

TEST(OsRelease, PrettyName) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Alpine Linux v3.19'", "Alpine Linux v3.19"},
      {"PRETTY_NAME=Arch", "Arch"},
      {"PRETTY_NAME=\"say \\\"hi\\\"\"\n", "say \"hi\""},
      {"NAME=x\nID=y\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(osReleasePrettyName(c.text), c.want) << c.text;
  EXPECT_FALSE(osDisplayName().empty());
}

}  // namespace
}  // namespace kavro::platform
