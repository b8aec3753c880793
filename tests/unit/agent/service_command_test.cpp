// The registered service command line: which arguments it carries, and the
// secrets it refuses to store.
#include "agent/service_command.h"

#include <gtest/gtest.h>

#include "agent/options.h"
#include "support/subprocess.h"

namespace kavro::agent {
namespace {

using kavro::testing::TempDir;
using Args = std::vector<std::string>;

const std::string kLog = "C:\\ProgramData\\kavro-metrics\\kavro-metrics.log";

Result<Args> argsFor(const Args& options, const std::string& configPath) {
  FlagSet fs = makeFlagSet();
  EXPECT_EQ(fs.parse(options), FlagSet::Outcome::kOk) << fs.error();
  return serviceArguments(fs, configPath, kLog);
}

TEST(ServiceArguments, CarriesTheGivenOptionsAsNameEqualsValue) {
  struct Case {
    Args options;
    Args tail;  // after "-service run -config <path>"
  } cases[] = {
      {{}, {"-log-file", kLog}},
      {{"-broker", "tcp://b:1883", "-interval", "0x10", "-dry-run"},
       {"-broker=tcp://b:1883", "-interval=16", "-dry-run=true", "-log-file", kLog}},
      // A value that looks like an option stays the option's value.
      {{"-host=-dry-run", "-process-metrics-io=false"},
       {"-host=-dry-run", "-process-metrics-io=false", "-log-file", kLog}},
      // The user's own log file replaces the default; an empty one does not.
      {{"-log-file", "D:\\logs\\agent.log"}, {"-log-file=D:\\logs\\agent.log"}},
      {{"-log-file="}, {"-log-file=", "-log-file", kLog}},
      // -config is the absolute path given separately; the rest are ignored.
      {{"-config", "x.yaml", "--", "stray"}, {"-log-file", kLog}},
  };
  for (const auto& c : cases) {
    auto args = argsFor(c.options, "C:\\agent\\config.yaml");
    ASSERT_TRUE(args) << args.error().message();
    Args want = {"-service", "run", "-config", "C:\\agent\\config.yaml"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(*args, want) << c.options.size();
  }
}

TEST(ServiceArguments, ALogFileInTheConfigFileIsKept) {
  TempDir dir;
  std::string withLog = dir.file("with.yaml", "log_file: /var/log/k.log\n");
  std::string without = dir.file("without.yaml", "interval_seconds: 5\n");
  std::string broken = dir.file("broken.yaml", "interval_seconds: [1\n");
  auto a = argsFor({}, withLog);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->back(), withLog);  // no -log-file added
  auto b = argsFor({}, without);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->back(), kLog);
  auto c = argsFor({}, dir.path() + "/missing.yaml");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->back(), kLog);
  auto d = argsFor({}, broken);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("config load failed: ")) << d.error().message();
}

// A service keeps the durable store on unless the options or the file
// choose its directory.
TEST(ServiceArguments, TheStoreDirectoryDefaultsUnlessChosen) {
  const std::string kStore = "C:\\ProgramData\\kavro-metrics\\store";
  TempDir dir;
  const std::string inFile = dir.file("store.yaml", "offline_store_dir: D:\\q\n");
  struct Case {
    Args options;
    std::string config;
    bool defaulted;
  } cases[] = {
      {{}, "", true},
      {{"-offline-store-dir", "E:\\q"}, "", false},
      {{"-offline-store-dir="}, "", true},
      {{}, inFile, false},
  };
  for (const auto& c : cases) {
    FlagSet fs = makeFlagSet();
    ASSERT_EQ(fs.parse(c.options), FlagSet::Outcome::kOk) << fs.error();
    auto args = serviceArguments(fs, c.config, kLog, kStore);
    ASSERT_TRUE(args) << args.error().message();
    const bool defaulted = args->size() >= 2 && (*args)[args->size() - 2] == "-offline-store-dir" &&
                           args->back() == kStore;
    EXPECT_EQ(defaulted, c.defaulted) << ::testing::PrintToString(*args);
  }
}

TEST(ServiceArguments, RefusesSecretsOnTheCommandLine) {
  const Args refused[] = {
      {"-password", "s3cret"},
      {"-logging-api-key=k"},
      {"-broker", "tcp://agent:s3cret@broker:1883"},
      {"-broker", "tcp://ok:1883,ssl://u:p@other:8883"},
      // A password that keeps the address from parsing is a password still,
      // and an "@" after a "/" cannot be told apart from one.
      {"-broker", "tcp://agent:s3/cret@broker:1883"},
      {"-broker", "tcp://broker:1883/path@x"},
  };
  for (const auto& options : refused) {
    auto args = argsFor(options, "");
    ASSERT_FALSE(args) << options[0];
    EXPECT_NE(args.error().message().find("put"), std::string::npos) << args.error().message();
    EXPECT_EQ(args.error().message().find("s3cret"), std::string::npos);
  }
  auto ok = argsFor({"-broker", "tcp://broker:1883/path", "-username", "agent"}, "");
  EXPECT_TRUE(ok) << ok.error().message();
}

}  // namespace
}  // namespace kavro::agent
