#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/options.h"

namespace kavro::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kavro-cfg-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    for (const char* v : kEnv) ::unsetenv(v);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    for (const char* v : kEnv) ::unsetenv(v);
  }
  std::string write(const std::string& body) {
    auto p = dir_ / "config.yaml";
    std::ofstream(p) << body;
    return p.string();
  }
  static constexpr const char* kEnv[] = {"KAVRO_HOST",       "KAVRO_LOGGING_FILES",
                                         "KAVRO_BROKER_URL", "KAVRO_ENABLE_LOGGING",
                                         "KAVRO_PASSWORD",   "KAVRO_HA_DISCOVERY_PREFIX",
                                         "KAVRO_SELF_METRICS"};
  fs::path dir_;
};

TEST_F(ConfigTest, DefaultsWithoutFileIgnoreEnvironment) {
  ::setenv("KAVRO_HOST", "fromenv", 1);
  for (std::string path : {std::string(""), (dir_ / "missing.yaml").string()}) {
    auto c = Load(path);
    ASSERT_TRUE(c) << path;
    EXPECT_EQ(c->Host, "");
    EXPECT_EQ(c->BrokerURL, "tcp://localhost:1883");
    EXPECT_EQ(c->TopicTemplate, "metrics/$host/$device/$metric");
    EXPECT_EQ(c->StatusTopic, "status/$host");
    EXPECT_EQ(c->IntervalSeconds, 10);
    EXPECT_EQ(c->DockerSocket, "/var/run/docker.sock");
    EXPECT_EQ(c->VectorDataDir, ".vector");
    EXPECT_TRUE(c->EnableLocal);
  }
}

TEST_F(ConfigTest, EmptyFileThenEnvironment) {
  ::setenv("KAVRO_HOST", "fromenv", 1);
  ::setenv("KAVRO_LOGGING_FILES", " a.log, ,b.log,", 1);
  ::setenv("KAVRO_ENABLE_LOGGING", "docker, files", 1);
  auto c = Load(write(""));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Host, "fromenv");
  EXPECT_EQ(c->LoggingFiles, (std::vector<std::string>{"a.log", "b.log"}));
  EXPECT_EQ(c->EnableLogging, "docker, files");  // not split
}

TEST_F(ConfigTest, BrokerListsAndTlsSettings) {
  auto c =
      Load(write("broker_url: [\"ssl://n1:8883\", \" ssl://n2:8883 \"]\ntls_ca_file: /etc/ca.pem\n"
                 "tls_insecure_skip_verify: true\n"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->BrokerURLs(), (std::vector<std::string>{"ssl://n1:8883", "ssl://n2:8883"}));
  EXPECT_EQ(c->TLSCAFile, "/etc/ca.pem");
  EXPECT_TRUE(c->TLSInsecureSkipVerify);
  ::setenv("KAVRO_BROKER_URL", "tcp://a:1, tcp://b:2", 1);
  auto env = Load(write("tls_cert_file: c.pem\n"));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->BrokerURLs(), (std::vector<std::string>{"tcp://a:1", "tcp://b:2"}));
  EXPECT_EQ(env->TLSCertFile, "c.pem");
  // The variable overrides the file; without it the file's one address stays as it is.
  EXPECT_EQ(Load(write("broker_url: ssl://one:8883\n"))->BrokerURL, "tcp://a:1, tcp://b:2");
  ::unsetenv("KAVRO_BROKER_URL");
  EXPECT_EQ(Load(write("broker_url: ssl://one:8883\n"))->BrokerURLs(),
            std::vector<std::string>{"ssl://one:8883"});
}

TEST_F(ConfigTest, HomeAssistantDiscoveryLayers) {
  EXPECT_FALSE(Config{}.HADiscovery);
  EXPECT_EQ(Config{}.HADiscoveryPrefix, "homeassistant");
  auto file = Load(write("ha_discovery: true\nha_discovery_prefix: ha\n"));
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_TRUE(file->HADiscovery);
  EXPECT_EQ(file->HADiscoveryPrefix, "ha");
  ::setenv("KAVRO_HA_DISCOVERY_PREFIX", "from-env", 1);
  EXPECT_EQ(Load(write("ha_discovery_prefix: ha\n"))->HADiscoveryPrefix, "from-env");

  Config c = *Load(write("ha_discovery_prefix: ha\n"));
  auto fs = agent::makeFlagSet();
  ASSERT_EQ(fs.parse({"-ha-discovery", "-ha-discovery-prefix", "opt"}),
            agent::FlagSet::Outcome::kOk);
  agent::applyOptions(fs, c);
  EXPECT_TRUE(c.HADiscovery);
  EXPECT_EQ(c.HADiscoveryPrefix, "opt");
}

// self_metrics: one row of the table gives the YAML key, the variable and
// the option; a variable that is no boolean is ignored like an empty one.
TEST_F(ConfigTest, SelfMetricsLayers) {
  struct Case {
    const char* yaml;  // nullptr: no file
    const char* env;   // nullptr: unset
    bool option;
    bool want;
  };
  const Case cases[] = {
      {"", nullptr, false, false},
      {"self_metrics: true\n", nullptr, false, true},
      {"", "true", false, true},
      {"", "1", false, true},
      {"self_metrics: true\n", "0", false, false},
      {"self_metrics: true\n", "F", false, false},
      {"self_metrics: true\n", "maybe", false, true},
      {nullptr, "true", false, false},  // the environment needs a file
      {nullptr, nullptr, true, true},
      {"self_metrics: false\n", "false", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.yaml ? c.yaml : "(no file)") + " env=" + (c.env ? c.env : "-") +
                 (c.option ? " -self-metrics" : ""));
    if (c.env) {
      ::setenv("KAVRO_SELF_METRICS", c.env, 1);
    } else {
      ::unsetenv("KAVRO_SELF_METRICS");
    }
    auto cfg = Load(c.yaml ? write(c.yaml) : "");
    ASSERT_TRUE(cfg);
    auto fs = agent::makeFlagSet();
    std::vector<std::string> args;
    if (c.option) args.push_back("-self-metrics");
    ASSERT_EQ(fs.parse(args), agent::FlagSet::Outcome::kOk);
    agent::applyOptions(fs, *cfg);
    EXPECT_EQ(cfg->SelfMetrics, c.want);
  }
}

TEST_F(ConfigTest, EnvironmentEmptyValuesAreUnset) {
  ::setenv("KAVRO_HOST", "", 1);
  ::setenv("KAVRO_LOGGING_FILES", ",", 1);
  auto c = Load(write("host: filehost\nlogging_files: [x.log]\n"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Host, "filehost");
  EXPECT_TRUE(c->LoggingFiles.empty());  // a lone comma is a value: the list becomes empty
}

TEST_F(ConfigTest, PartialNestedMappingKeepsDefaults) {
  auto c = Load(write("process_metrics:\n  io: false\nunknown_key: 5\ninterval_seconds: 0x1e\n"));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->ProcessMetrics.IO);
  EXPECT_TRUE(c->ProcessMetrics.CPU && c->ProcessMetrics.Memory && c->ProcessMetrics.Threads &&
              c->ProcessMetrics.FDs && c->ProcessMetrics.Info);
  EXPECT_EQ(c->IntervalSeconds, 30);
}

TEST_F(ConfigTest, Errors) {
  struct Case {
    std::string body;
    std::string contains;
  } cases[] = {
      {"interval_seconds: abc\n", "interval_seconds"},
      {"interval_seconds: 1.5\n", "interval_seconds"},
      {"disk_paths: /\n", "disk_paths"},
      {"dry_run: maybe\n", "dry_run"},
      {"host: [a, b]\n", "host"},
      {"process_metrics: [1]\n", "process_metrics"},
      {"key: [unclosed\n", "yaml:"},
      {"- just\n- a list\n", "configuration"},
      {"broker_url: {a: b}\n", "broker_url"},
      {"broker_url: [tcp://a:1, [x]]\n", "broker_url"},
      {"tls_insecure_skip_verify: sometimes\n", "tls_insecure_skip_verify"},
  };
  for (const auto& c : cases) {
    auto got = Load(write(c.body));
    ASSERT_FALSE(got) << c.body;
    EXPECT_NE(got.error().message().find(c.contains), std::string::npos) << got.error().message();
  }
  auto dir = Load(dir_.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "config path is a directory");
}

TEST(SplitCSV, Pieces) {
  EXPECT_EQ(splitCSV("chrome, ,edge,"), (std::vector<std::string>{"chrome", "edge"}));
  EXPECT_TRUE(splitCSV(" , ,").empty());
  EXPECT_TRUE(splitCSV("").empty());
  EXPECT_EQ(splitCSV("\ta b\t"), (std::vector<std::string>{"a b"}));
}

TEST(Intervals, NonPositiveMeansDefault) {
  Config c;
  c.IntervalSeconds = 0;
  EXPECT_EQ(c.Interval(), std::chrono::seconds(10));
  c.IntervalSeconds = -5;
  EXPECT_EQ(c.Interval(), std::chrono::seconds(10));
  c.ProcessInterval = -1;
  EXPECT_EQ(c.ProcessIntervalDuration(), std::chrono::seconds(0));
  c.ProcessInterval = 60;
  EXPECT_EQ(c.ProcessIntervalDuration(), std::chrono::seconds(60));
}

Result<std::string> okHost() { return std::string("my box"); }
Result<std::string> badHost() { return fail("no name"); }

TEST(OptionLayer, OverridesOnlyMoveAwayFromDefaults) {
  Config c;
  c.IntervalSeconds = 30;
  c.DryRun = true;
  c.EnableLocal = false;
  c.ProcessMetrics.CPU = false;
  auto fs = agent::makeFlagSet();
  ASSERT_EQ(fs.parse({"-interval", "0", "-dry-run=false", "-process-metrics-cpu=true",
                      "-process-names", "chrome, ,edge,", "-disk-paths", ",", "-broker", ""}),
            agent::FlagSet::Outcome::kOk);
  agent::applyOptions(fs, c);
  EXPECT_EQ(c.IntervalSeconds, 30);
  EXPECT_TRUE(c.DryRun);
  EXPECT_FALSE(c.EnableLocal);
  EXPECT_FALSE(c.ProcessMetrics.CPU);
  EXPECT_EQ(c.ProcessNames, (std::vector<std::string>{"chrome", "edge"}));
  EXPECT_TRUE(c.DiskPaths.empty());
  EXPECT_EQ(c.BrokerURL, "tcp://localhost:1883");

  ASSERT_TRUE(agent::applyDerived(c, &okHost));
  EXPECT_EQ(c.Host, "my box");
  EXPECT_EQ(c.ClientID, "kavro-metrics-my box");
  EXPECT_EQ(c.DiskPaths, (std::vector<std::string>{agent::defaultDiskPath()}));
}

TEST(OptionLayer, DryRunOnceAndClears) {
  Config c;
  auto fs = agent::makeFlagSet();
  ASSERT_EQ(
      fs.parse({"-dry-run-once", "-disable-local", "-process-metrics-fds=0", "-enable-process"}),
      agent::FlagSet::Outcome::kOk);
  agent::applyOptions(fs, c);
  EXPECT_TRUE(c.DryRun);
  EXPECT_FALSE(c.EnableLocal);
  EXPECT_FALSE(c.ProcessMetrics.FDs);
  EXPECT_TRUE(c.EnableProcess);
}

TEST(OptionLayer, DerivedNeverOverrides) {
  Config c;
  c.Host = "given";
  c.ClientID = "id";
  c.DiskPaths = {"/data"};
  ASSERT_TRUE(agent::applyDerived(c, &badHost));  // not asked: host already set
  EXPECT_EQ(c.ClientID, "id");
  EXPECT_EQ(c.DiskPaths, (std::vector<std::string>{"/data"}));
  Config d;
  auto st = agent::applyDerived(d, &badHost);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no name");
}

}  // namespace
}  // namespace kavro::config

namespace kavro::config {
namespace {

TEST(DecodeNotes, UnknownKeysAreNamedAndWrongValuesCollectedOnlyWhenAsked) {
  const std::string doc =
      "intervall_seconds: 5\n"
      "interval_seconds: ten\n"
      "host: h\n"
      "process_metrics:\n  cpuu: false\n  io: false\n"
      "dry_run: maybe\n";
  Config strict;
  DecodeNotes plain;
  auto st = decodeYAML(doc, strict, &plain);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "yaml: line 2: cannot decode \"ten\" into interval_seconds (integer)");

  Config all;
  DecodeNotes notes;
  notes.keepGoing = true;
  ASSERT_TRUE(decodeYAML(doc, all, &notes));
  EXPECT_EQ(notes.unknownKeys,
            (std::vector<std::string>{
                "unknown key intervall_seconds (did you mean interval_seconds?)",
                "unknown key process_metrics.cpuu (did you mean process_metrics.cpu?)"}));
  EXPECT_EQ(notes.errors,
            (std::vector<std::string>{
                "yaml: line 2: cannot decode \"ten\" into interval_seconds (integer)",
                "yaml: line 7: cannot decode \"maybe\" into dry_run (true or false)"}));
  // Sound values still land; wrong ones leave the default.
  EXPECT_EQ(all.Host, "h");
  EXPECT_FALSE(all.ProcessMetrics.IO);
  EXPECT_TRUE(all.ProcessMetrics.CPU);
  EXPECT_EQ(all.IntervalSeconds, 10);
}

TEST(DecodeNotes, KnownKeysCoverEveryRowOnce) {
  auto top = knownKeys();
  EXPECT_EQ(std::count(top.begin(), top.end(), "process_metrics"), 1);
  EXPECT_EQ(std::count(top.begin(), top.end(), "broker_url"), 1);
  EXPECT_EQ(knownKeys("process_metrics"),
            (std::vector<std::string>{"cpu", "memory", "io", "threads", "fds", "info"}));
}

}  // namespace
}  // namespace kavro::config
