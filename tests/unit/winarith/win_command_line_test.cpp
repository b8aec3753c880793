// Windows command-line quoting, run on both lanes. The Windows lane also
// checks the result against the real parser (tests/windows).
#include "platform/win_command_line.h"

#include <gtest/gtest.h>

namespace kavro::platform {
namespace {

TEST(QuoteWindowsArg, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"--config", "--config"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {R"(C:\data dir\)", R"("C:\data dir\\")"},
      {R"(C:\plain\path)", R"(C:\plain\path)"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\"quote)", R"("back\\\"quote")"},
      {R"(x\\ y)", R"("x\\ y")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteWindowsArg(c.in), c.want) << c.in;
}

TEST(WindowsCommandLine, ProgramAlwaysQuoted) {
  auto line = windowsCommandLine(R"(C:\Program Files\vector\bin\vector.exe)",
                                 {"--config", R"(.vector\vector.yaml)"});
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, R"("C:\Program Files\vector\bin\vector.exe" --config .vector\vector.yaml)");
}

TEST(WindowsCommandLine, RefusesWhatNoCommandLineCanCarry) {
  EXPECT_FALSE(windowsCommandLine("", {}).has_value());
  EXPECT_FALSE(windowsCommandLine("a\"b.exe", {}).has_value());
  EXPECT_FALSE(windowsCommandLine("a.exe", {std::string("x\0y", 3)}).has_value());
}

}  // namespace
}  // namespace kavro::platform
