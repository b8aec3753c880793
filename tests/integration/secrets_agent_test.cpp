// Secrets the agent holds stay with it: the built program with a password
// that keeps the broker address from parsing, its settings in KAVRO_*
// variables, a notify socket of the test's own as systemd's, and a stand-in
// Vector that records the environment it was given.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <sstream>

#include "logship_fixtures.h"
#include "support/notify_socket.h"
#include "support/subprocess.h"

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;

// Records its environment in "<script>.env", then waits for an interrupt.
const char* kEnvRecordingVector =
    "#!/bin/sh\n"
    "env > \"$0.env.part\" && mv \"$0.env.part\" \"$0.env\"\n"
    "trap 'exit 0' INT\n"
    "while :; do sleep 0.05; done\n";

TEST(Secrets, NeitherTheStatusLineNorTheLogNorVectorsEnvironmentHoldsThem) {
  TempDir dir;
  const std::string vector =
      logship::testing::writeScript(dir.path() + "/vector", kEnvRecordingVector);
  const std::string settings =
      "broker_url: tcp://agent:pa/ss-s3cret@127.0.0.1:1\n"
      "interval_seconds: 3600\n"
      "enable_local: false\n"
      "enable_logging: docker\n"
      "logging_sink_url: https://logs.example.net/in\n";
  const std::string config =
      dir.file("config.yaml",
               settings + "vector_bin: " + vector + "\nvector_data_dir: " + dir.path() + "/vd\n");
  NotifySocket sock("secrets");
  ASSERT_TRUE(sock.bound());
  Subprocess agent({KAVRO_BINARY, "-config", config, "-host", "h"},
                   {"NOTIFY_SOCKET=" + sock.name(), "WATCHDOG_USEC", "WATCHDOG_PID",
                    "KAVRO_PASSWORD=env-s3cret", "KAVRO_LOGGING_API_KEY=key-s3cret", "KAVRO_HOST",
                    "KAVRO_BROKER_URL", "KAVRO_OTHER=s3cret", "OTHER_VAR=kept"});

  std::vector<NotifySocket::Datagram> got;
  for (int i = 0; i < 30 && got.empty(); ++i) got = sock.collect(1s);
  ASSERT_FALSE(got.empty()) << agent.errSoFar();
  // "; provisioning vector" may follow while Vector is being started.
  EXPECT_TRUE(got[0].text.starts_with("READY=1\nSTATUS=connecting to tcp://127.0.0.1:1, 0 waiting"))
      << got[0].text;

  std::string env;
  for (int i = 0; i < 400 && env.empty(); ++i) {
    env = logship::testing::slurp(vector + ".env");
    if (env.empty()) std::this_thread::sleep_for(25ms);
  }
  ASSERT_FALSE(env.empty()) << agent.errSoFar();
  std::set<std::string> names;
  std::istringstream lines(env);
  for (std::string line; std::getline(lines, line);) names.insert(line.substr(0, line.find('=')));
  for (const char* gone : {"KAVRO_PASSWORD", "KAVRO_LOGGING_API_KEY", "KAVRO_OTHER"}) {
    EXPECT_EQ(names.count(gone), 0u) << gone;
  }
  EXPECT_EQ(names.count("OTHER_VAR"), 1u) << "the rest is inherited";
  EXPECT_EQ(env.find("s3cret"), std::string::npos) << env;

  agent.signal(SIGTERM);
  got = sock.collect(2s);
  auto r = agent.wait(30s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const auto& d : got) EXPECT_EQ(d.text.find("s3cret"), std::string::npos) << d.text;
  EXPECT_NE(r.err.find("mqtt: initial connect failed: "), std::string::npos) << r.err;
  for (const char* secret : {"s3cret", "pa/ss", "agent:"}) {
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << "\n" << r.err;
  }
}

}  // namespace
}  // namespace kavro::testing
