// -check-config as an operator runs it before a rollout: the built program,
// real configuration files, a real mosquitto (plain and TLS), and addresses
// nobody listens on. Also the two run-time hints of the same work: unknown
// keys in a normal run, and two agents sharing one client id.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "support/mosquitto_fixture.h"
#include "support/subprocess.h"

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kCleanEnv{"KAVRO_HOST",     "KAVRO_BROKER_URL",
                                         "KAVRO_PASSWORD", "KAVRO_CLIENT_ID",
                                         "KAVRO_LOG_FILE", "KAVRO_TLS_CA_FILE"};

struct Checked {
  RunResult run;
  std::chrono::milliseconds took;
  std::vector<std::string> problems;  // lines starting "problem: "
  std::vector<std::string> mqtt;      // lines starting "mqtt: "
};

Checked check(const std::string& configPath, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{KAVRO_BINARY, "-config", configPath, "-host", "check-host"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("-check-config");
  const auto start = Clock::now();
  Checked c;
  c.run = run(argv, 60s, kCleanEnv);
  c.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::istringstream in(c.run.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("problem: ")) c.problems.push_back(line);
    if (line.starts_with("mqtt: ")) c.mqtt.push_back(line);
  }
  return c;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

TEST(CheckConfig, ReportsEveryProblemOfAFileOneLineEach) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  TempDir dir;
  dir.file("afile", "not a folder\n");
  const std::string dead = "tcp://127.0.0.1:" + std::to_string(freePort());

  struct Case {
    std::string name;
    std::string body;  // {broker}, {dead} and {dir} are filled in
    mode_t mode;
    std::vector<std::string> problems;  // {dir} and {file} are filled in
  };
  const std::vector<Case> cases = {
      {"clean",
       "broker_url: {broker}\ninterval_seconds: 5\nprocess_names: [\"^chrome$\"]\n",
       0644,
       {}},
      {"password kept private", "broker_url: {broker}\npassword: s3cret-pw\n", 0600, {}},
      {"typos at the top level",
       "broker_url: {broker}\nintervall_seconds: 5\nbrokr_url: x\ncolour: blue\n",
       0644,
       {"problem: config: unknown key intervall_seconds (did you mean interval_seconds?)",
        "problem: config: unknown key brokr_url (did you mean broker_url?)",
        "problem: config: unknown key colour"}},
      {"typos under process_metrics",
       "broker_url: {broker}\nprocess_metrics:\n  cpuu: false\n  thread: false\n  io: false\n",
       0644,
       {"problem: config: unknown key process_metrics.cpuu (did you mean process_metrics.cpu?)",
        "problem: config: unknown key process_metrics.thread (did you mean "
        "process_metrics.threads?)"}},
      {"wrong kinds and ranges",
       "broker_url: {broker}\ninterval_seconds: ten\ndry_run: maybe\ndisk_paths: /\n"
       "process_interval_seconds: -3\n",
       0644,
       {"problem: config: yaml: line 2: cannot decode \"ten\" into interval_seconds (integer)",
        "problem: config: yaml: line 3: cannot decode \"maybe\" into dry_run (true or false)",
        "problem: config: yaml: line 4: cannot decode \"/\" into disk_paths (list of text)",
        "problem: config: process_interval_seconds: -3 is out of range (whole seconds, 0 or "
        "more)"}},
      {"kinds of figures that do not exist",
       "broker_url: {broker}\nper_device: [cpu, disks]\n",
       0644,
       {"problem: config: per_device: unknown kind \"disks\" (want cpu, disk, diskio, net)"}},
      {"a pattern that does not compile",
       "broker_url: {broker}\nprocess_names: [\"chrome(\", \"^ok.*\"]\n",
       0644,
       {"problem: process: process_names: \"chrome(\" does not compile (missing ): chrome(); it "
        "matches only a process named exactly that"}},
      {"TLS files that cannot be read",
       "broker_url: [\"ssl://127.0.0.1:1\", \"{broker}\"]\ntls_ca_file: {dir}/missing-ca.pem\n",
       0644,
       {"problem: tls: {dir}/missing-ca.pem: No such file or directory"}},
      {"a log file that cannot be written",
       "broker_url: {broker}\nlog_file: {dir}/afile/x.log\n",
       0644,
       {"problem: config: log_file cannot be written: {dir}/afile/x.log: {dir}/afile is not a "
        "folder"}},
      {"a password others can read",
       "broker_url: {broker}\npassword: s3cret-pw\n",
       0644,
       {"problem: config: {file} holds a password or key and other users can read it (chmod o-r "
        "it)"}},
      {"a key in the broker address others can read",
       "broker_url: tcp://user:s3cret-pw@127.0.0.1:{port}\n",
       0604,
       {"problem: config: {file} holds a password or key and other users can read it (chmod o-r "
        "it)"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string body = replaceAll(c.body, "{broker}", broker.url());
    body = replaceAll(body, "{port}", std::to_string(broker.port()));
    body = replaceAll(replaceAll(body, "{dead}", dead), "{dir}", dir.path());
    const std::string file = dir.file("case" + std::to_string(i) + ".yaml", body);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    std::vector<std::string> want;
    for (const auto& p : c.problems) {
      want.push_back(replaceAll(replaceAll(p, "{dir}", dir.path()), "{file}", file));
    }
    const Checked got = check(file);
    EXPECT_EQ(got.problems, want) << got.run.out << got.run.err;
    EXPECT_EQ(got.run.exitCode, want.empty() ? 0 : 1) << got.run.out;
    EXPECT_TRUE(got.run.out.ends_with(want.empty() ? "configuration ok\n" : "found\n"))
        << got.run.out;
    // Secrets never reach the report; the settings show them masked.
    EXPECT_EQ(got.run.out.find("s3cret-pw"), std::string::npos) << got.run.out;
    EXPECT_EQ(got.run.err, "") << "the report is the only output";
  }
}

TEST(CheckConfig, EffectiveSettingsComeFromFileEnvironmentAndOptionsWithSecretsMasked) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  TempDir dir;
  const std::string file = dir.file(
      "c.yaml", "broker_url: tcp://u:pw-in-url@127.0.0.1:" + std::to_string(broker.port()) +
                    "\ninterval_seconds: 7\nlogging_api_key: key-in-file\n");
  ::chmod(file.c_str(), 0600);
  auto r = run({KAVRO_BINARY, "-config", file, "-host", "h1", "-interval", "9", "-check-config"},
               60s, {"KAVRO_PASSWORD=pw-from-env", "KAVRO_HOST", "KAVRO_BROKER_URL"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  for (const char* line :
       {"  broker_url: tcp://127.0.0.1:", "  password: ***\n", "  logging_api_key: ***\n",
        "  interval_seconds: 9\n", "  host: h1\n", "  client_id: kavro-metrics-h1\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  for (const char* secret : {"pw-in-url", "key-in-file", "pw-from-env"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
  }
}

// User information in addresses, whether they parse or not: the report
// names every address without it, the settings too, and a file that holds
// one holds a secret.
TEST(CheckConfig, AddressesAreShownWithoutUserInformation) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  TempDir dir;
  const std::string at = "127.0.0.1:" + std::to_string(broker.port());
  const std::string file = dir.file(
      "c.yaml", "broker_url: [\"tcp://agent:pa/s3cret-1@" + at + "\", \"tcp://agent:s3cret-2@" +
                    at + "\"]\nlogging_sink_url: https://agent:s3cret-3@logs.example.net/in\n");
  ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
  const Checked got = check(file);
  EXPECT_EQ(got.mqtt, (std::vector<std::string>{"mqtt: tcp://" + at + ": not a broker address",
                                                "mqtt: tcp://" + at + ": answered"}))
      << got.run.out;
  EXPECT_EQ(got.problems,
            std::vector<std::string>{"problem: config: " + file +
                                     " holds a password or key and other users can read it "
                                     "(chmod o-r it)"})
      << got.run.out;
  for (const std::string line :
       {"  broker_url: tcp://" + at + ", tcp://" + at + "\n",
        std::string("  logging_sink_url: https://logs.example.net/in\n")}) {
    EXPECT_NE(got.run.out.find(line), std::string::npos) << line << "\n" << got.run.out;
  }
  for (const char* secret : {"s3cret", "agent:", "agent@"}) {
    EXPECT_EQ(got.run.out.find(secret), std::string::npos) << secret << "\n" << got.run.out;
  }
}

TEST(CheckConfig, TriesTheBrokerListOnceWithinItsBound) {
  Mosquitto plain;
  ASSERT_TRUE(plain.start()) << plain.error();
  Mosquitto tls({.tls = true, .tlsHostName = "localhost"});
  ASSERT_TRUE(tls.start()) << tls.error();
  Subscriber sub(plain, "#");
  ASSERT_TRUE(sub.connected());
  const std::string dead1 = "tcp://127.0.0.1:" + std::to_string(freePort());
  const std::string dead2 = "tcp://127.0.0.1:" + std::to_string(freePort());
  const std::string tlsURL = "ssl://localhost:" + std::to_string(tls.tlsPort());

  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::string> mqtt;
    int exit;
  };
  const std::vector<Case> cases = {
      {"plain", {"-broker", plain.url()}, {"mqtt: " + plain.url() + ": answered"}, 0},
      {"TLS with its CA",
       {"-broker", tlsURL, "-tls-ca-file", tls.caFile()},
       {"mqtt: " + tlsURL + ": answered"},
       0},
      {"TLS without its CA",
       {"-broker", tlsURL},
       {"mqtt: " + tlsURL + ": tls handshake failed: unknown CA"},
       1},
      {"dead first, live second",
       {"-broker", dead1 + "," + plain.url()},
       {"mqtt: " + dead1 + ": Connection refused", "mqtt: " + plain.url() + ": answered"},
       0},
      {"all dead",
       {"-broker", dead1 + "," + dead2},
       {"mqtt: " + dead1 + ": Connection refused", "mqtt: " + dead2 + ": Connection refused"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Checked got = check("", c.options);
    EXPECT_EQ(got.mqtt, c.mqtt) << got.run.out;
    EXPECT_EQ(got.run.exitCode, c.exit) << got.run.out;
    if (c.exit == 1) {
      EXPECT_EQ(got.problems,
                std::vector<std::string>{"problem: mqtt: no broker address answered"});
    }
    // Five seconds per address at most, the sensor read three, and start-up.
    EXPECT_LT(got.took, 25s);
  }
  // Nothing was published: the subscriber of everything saw no message.
  EXPECT_FALSE(sub.next(1s)) << "the check published";
}

std::unique_ptr<Subprocess> startAgent(const Mosquitto& broker, const std::string& host,
                                       const std::string& clientId) {
  return std::make_unique<Subprocess>(
      std::vector<std::string>{KAVRO_BINARY, "-config", "", "-broker", broker.url(), "-host", host,
                               "-client-id", clientId, "-interval", "1", "-disable-local"},
      kCleanEnv);
}

size_t count(const std::string& log, const std::string& line) {
  auto lines = logMessages(log);
  return std::count(lines.begin(), lines.end(), line);
}

TEST(ClientIdClash, TheHintAppearsOnceInEachLogAndNeverWithDistinctIds) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  const std::string hint =
      "mqtt: the broker closes the connection right after accepting it; another client may be "
      "using the client id kavro-it-clash (set client_id or host)";
  {
    auto a = startAgent(broker, "clash-a", "kavro-it-clash");
    auto b = startAgent(broker, "clash-b", "kavro-it-clash");
    EXPECT_TRUE(a->waitForErr(hint, 30s)) << a->errSoFar();
    EXPECT_TRUE(b->waitForErr(hint, 30s)) << b->errSoFar();
    std::this_thread::sleep_for(3s);  // the drops go on; the hint is not repeated
    EXPECT_EQ(count(a->errSoFar(), hint), 1u);
    EXPECT_EQ(count(b->errSoFar(), hint), 1u);
  }
  auto a = startAgent(broker, "own-a", "kavro-it-own-a");
  auto b = startAgent(broker, "own-b", "kavro-it-own-b");
  std::this_thread::sleep_for(8s);
  for (auto* agent : {a.get(), b.get()}) {
    const std::string log = agent->errSoFar();
    EXPECT_EQ(log.find("another client may be using"), std::string::npos) << log;
    EXPECT_EQ(log.find("connection lost"), std::string::npos) << log;
  }
}

TEST(UnknownKeys, ARunWarnsOncePerKeyAndGoesOn) {
  TempDir dir;
  const std::string file =
      dir.file("c.yaml", "intervall_seconds: 5\nprocess_metrics:\n  cpuu: false\ndry_run: true\n");
  auto r =
      run({KAVRO_BINARY, "-config", file, "-host", "typo-host", "-dry-run-once", "-disable-local"},
          60s, kCleanEnv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(count(r.err, "config: unknown key intervall_seconds (did you mean interval_seconds?)"),
            1u)
      << r.err;
  EXPECT_EQ(
      count(r.err, "config: unknown key process_metrics.cpuu (did you mean process_metrics.cpu?)"),
      1u)
      << r.err;
}

}  // namespace
}  // namespace kavro::testing
