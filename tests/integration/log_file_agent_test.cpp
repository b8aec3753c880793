// The agent binary with a log file: its lines go there instead of standard
// error, from each settings layer; a file it cannot open stops start-up; a
// configuration error lands in a log file given as an option; a readable
// configuration holding a secret is warned about once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/subprocess.h"

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBin = KAVRO_BINARY;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogFileAgent, LinesGoToTheFileFromEachLayer) {
  TempDir dir;
  std::string viaOption = dir.path() + "/opt.log";
  std::string viaFile = dir.path() + "/file.log";
  std::string viaEnv = dir.path() + "/env.log";
  std::string cfgWithLog = dir.file("with.yaml", "log_file: " + viaFile + "\n");
  std::string cfgPlain = dir.file("plain.yaml", "interval_seconds: 5\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string log;
  } cases[] = {
      {{"-config", "", "-log-file", viaOption}, {"KAVRO_LOG_FILE"}, viaOption},
      {{"-config", cfgWithLog}, {"KAVRO_LOG_FILE"}, viaFile},
      {{"-config", cfgPlain}, {"KAVRO_LOG_FILE=" + viaEnv}, viaEnv},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kBin, "-dry-run-once", "-host", "box1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = c.env;
    env.push_back("KAVRO_HOST");
    auto r = run(argv, 60s, env);
    ASSERT_EQ(r.exitCode, 0) << c.log << "\n" << r.err;
    EXPECT_EQ(r.err, "") << c.log;
    std::string text = readAll(c.log);
    EXPECT_NE(text.find(" kavro-metrics: mqtt dry-run: publish topic=status/box1 payload="),
              std::string::npos)
        << text;
    // The same lines as on standard error: prefix, message, line break.
    auto msgs = logMessages(text);
    EXPECT_GE(msgs.size(), 2u);
    EXPECT_TRUE(text.ends_with("\n"));
  }
}

TEST(LogFileAgent, AFileThatCannotBeOpenedStopsStartUp) {
  TempDir dir;
  std::string plain = dir.file("plain", "x");
  const std::string paths[] = {plain + "/agent.log", dir.path(), "/proc/kavro-no-such/agent.log"};
  for (const auto& path : paths) {
    auto r = run({kBin, "-config", "", "-dry-run-once", "-host", "h", "-log-file", path}, 30s,
                 {"KAVRO_LOG_FILE"});
    EXPECT_EQ(r.exitCode, 1) << path << "\n" << r.err;
    EXPECT_NE(r.err.find("kavro-metrics: log file: " + path + ": "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("mqtt dry-run"), std::string::npos) << "nothing starts after it";
  }
}

TEST(LogFileAgent, AConfigErrorLandsInTheLogFileGivenAsOption) {
  TempDir dir;
  std::string bad = dir.file("bad.yaml", "interval_seconds: [\n");
  std::string log = dir.path() + "/agent.log";
  auto r = run({kBin, "-config", bad, "-dry-run-once", "-log-file", log}, 30s, {"KAVRO_LOG_FILE"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(readAll(log).find("kavro-metrics: config load failed: "), std::string::npos)
      << readAll(log) << r.err;
}

TEST(LogFileAgent, OneWarningForAConfigOthersCanReadWithASecret) {
  TempDir dir;
  std::string cfg = dir.file("c.yaml", "password: s3cret\nbroker_url: tcp://127.0.0.1:1\n");
  struct Case {
    mode_t mode;
    int warnings;
  } cases[] = {{0644, 1}, {0600, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(cfg.c_str(), c.mode), 0);
    auto r = run({kBin, "-config", cfg, "-dry-run-once", "-dry-run", "-host", "h"}, 30s,
                 {"KAVRO_LOG_FILE"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string want =
        "kavro-metrics: config: other users can read " + cfg + ", which holds a password or key; ";
    int n = 0;
    for (size_t at = r.err.find(want); at != std::string::npos; at = r.err.find(want, at + 1)) ++n;
    EXPECT_EQ(n, c.warnings) << std::oct << c.mode << "\n" << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << "the secret is never logged";
  }
}

}  // namespace
}  // namespace kavro::testing
