#include "agent/flags.h"

#include <gtest/gtest.h>

#include "agent/options.h"

namespace kavro::agent {
namespace {

using V = std::vector<std::string>;

TEST(ParseInt, GoBaseZeroGrammar) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;  // nullopt: parse error
  } cases[] = {
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0", 0},
      {"-0", 0},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"0b2", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto got = FlagSet::parseInt(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), "parse error") << c.in;
    }
  }
  EXPECT_EQ(FlagSet::parseInt("9223372036854775808").error().message(), "value out of range");
  EXPECT_EQ(FlagSet::parseInt("-0x8000000000000001").error().message(), "value out of range");
  // Far past 64 bits: the accumulator must not wrap back into range.
  EXPECT_EQ(FlagSet::parseInt("0x1_0000_0000_0000_0001").error().message(), "value out of range");
  EXPECT_EQ(FlagSet::parseInt("-99999999999999999999999").error().message(), "value out of range");
}

TEST(ParseBool, AcceptedSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(FlagSet::parseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(FlagSet::parseBool(f), false) << f;
  for (const char* bad : {"yes", "tRUE", "", "2", "on"})
    EXPECT_EQ(FlagSet::parseBool(bad), std::nullopt) << bad;
}

TEST(FlagSetParse, Grammar) {
  struct Case {
    V args;
    FlagSet::Outcome outcome;
    std::string error;  // when kError
  } cases[] = {
      {{"-host", "a"}, FlagSet::Outcome::kOk, ""},
      {{"--host=a"}, FlagSet::Outcome::kOk, ""},
      {{"---host=a"}, FlagSet::Outcome::kError, "bad flag syntax: ---host=a"},
      {{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x"},
      {{"-verbose"}, FlagSet::Outcome::kError, "flag provided but not defined: -verbose"},
      {{"-host"}, FlagSet::Outcome::kError, "flag needs an argument: -host"},
      {{"-interval", "ten"},
       FlagSet::Outcome::kError,
       "invalid value \"ten\" for flag -interval: parse error"},
      {{"-dry-run=maybe"},
       FlagSet::Outcome::kError,
       "invalid boolean value \"maybe\" for -dry-run: parse error"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
      {{"-", "-verbose"}, FlagSet::Outcome::kOk, ""},   // "-" is not an option: stop
      {{"--", "-verbose"}, FlagSet::Outcome::kOk, ""},  // "--" ends the options
      {{"stop", "-verbose"}, FlagSet::Outcome::kOk, ""},
  };
  for (const auto& c : cases) {
    FlagSet fs = makeFlagSet();
    EXPECT_EQ(fs.parse(c.args), c.outcome) << c.args[0];
    if (c.outcome == FlagSet::Outcome::kError) EXPECT_EQ(fs.error(), c.error);
  }
}

TEST(FlagSetParse, BoolNeverTakesSeparateValue) {
  FlagSet fs = makeFlagSet();
  ASSERT_EQ(fs.parse({"-dry-run", "false", "-disable-local"}), FlagSet::Outcome::kOk);
  EXPECT_TRUE(fs.boolValue("dry-run"));
  EXPECT_FALSE(fs.boolValue("disable-local"));  // parsing stopped at "false"
  EXPECT_EQ(fs.rest(), (V{"false", "-disable-local"}));
}

TEST(FlagSetParse, ValuesAndLastWins) {
  FlagSet fs = makeFlagSet();
  ASSERT_EQ(fs.parse({"-interval=0x10", "--broker", "-x", "-process-metrics-io=F", "-host", "a",
                      "-host=b"}),
            FlagSet::Outcome::kOk);
  EXPECT_EQ(fs.intValue("interval"), 16);
  EXPECT_EQ(fs.textValue("broker"), "-x");  // a value may start with a dash
  EXPECT_FALSE(fs.boolValue("process-metrics-io"));
  EXPECT_EQ(fs.textValue("host"), "b");
}

TEST(FlagSetUsage, ListsEveryOptionWithDefaults) {
  FlagSet fs = makeFlagSet();
  std::string u = fs.usage();
  EXPECT_TRUE(u.starts_with("Usage of kavro-metrics:\n"));
  EXPECT_NE(u.find("  -config string\n    \tconfig file path (default \"config.yaml\")\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -interval int\n    \tinterval seconds\n"), std::string::npos);
  EXPECT_NE(u.find("  -log-file string\n    \tlog file path, rotated at 10 MiB keeping 3 old files "
                   "(empty: standard error)\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -process-metrics-cpu\n    \tcollect process CPU metrics (default true)\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -dry-run\n    \tprint mqtt topics/payloads instead of publishing\n"),
            std::string::npos);
  size_t count = 0;
  for (size_t p = 0; (p = u.find("\n  -", p)) != std::string::npos; ++p) ++count;
  EXPECT_NE(u.find("  -tls-insecure-skip-verify\n    \taccept any broker certificate and host name "
                   "(insecure)\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -ha-discovery\n    \tannounce every metric to Home Assistant (MQTT "
                   "discovery)\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -ha-discovery-prefix string\n"), std::string::npos);
  EXPECT_NE(u.find("  -self-report int\n    \tlog the agent's own memory"), std::string::npos);
  EXPECT_NE(u.find("  -offline-store-dir string\n"), std::string::npos);
  EXPECT_NE(u.find("  -offline-store-max-mb int\n"), std::string::npos);
  EXPECT_NE(u.find("  -self-metrics\n    \tpublish the agent's own figures"), std::string::npos);
  EXPECT_NE(u.find("  -mqtt-version string\n    \tMQTT version to speak first: 3.1.1 or 5"),
            std::string::npos);
  EXPECT_NE(u.find("  -message-expiry-seconds int\n"), std::string::npos);
  // The 32 of the configuration reference, TLS, discovery, -log-file, -check-config, -self-report,
  // per-device, hardware, the offline store, the self figures, the MQTT version and time to live.
  EXPECT_EQ(count, 48u);
}

}  // namespace
}  // namespace kavro::agent
