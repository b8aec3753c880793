// The built agent binary: exit statuses, start-up lines, one-shot and loop modes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include "support/subprocess.h"

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBin = KAVRO_BINARY;
const std::vector<std::string> kNoEnv = {"KAVRO_HOST", "KAVRO_BROKER_URL"};

TEST(AgentBinary, DryRunOnceStatusLinesThenOneCycleAtOnce) {
  // A one-hour interval proves the cycle runs at once, not after a period.
  auto r = run({kBin, "-config", "", "-dry-run-once", "-host", "box1", "-interval", "3600"}, 60s,
               kNoEnv);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto msgs = logMessages(r.err);
  ASSERT_GE(msgs.size(), 2u) << r.err;
  EXPECT_TRUE(std::regex_match(
      msgs[0],
      std::regex(
          R"(mqtt dry-run: will topic=status/box1 payload=\{"status":"offline","ts":\d{13}\})")))
      << msgs[0];
  EXPECT_TRUE(std::regex_match(
      msgs[1],
      std::regex(
          R"(mqtt dry-run: publish topic=status/box1 payload=\{"status":"online","ts":\d{13}\})")))
      << msgs[1];
  for (size_t i = 2; i < msgs.size(); ++i) {
    EXPECT_TRUE(msgs[i].starts_with("mqtt dry-run: publish topic=") ||
                msgs[i].starts_with("gpu-lhm: ") || msgs[i].starts_with("provider "))
        << msgs[i];
  }
  EXPECT_TRUE(
      std::regex_search(r.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d kavro-metrics: )")));
}

TEST(AgentBinary, DryRunPrintsDiscoveryBeforeEveryValue) {
  auto r = run({kBin, "-config", "", "-dry-run-once", "-host", "box1", "-ha-discovery",
                "-ha-discovery-prefix", "ha"},
               60s, kNoEnv);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::regex line(R"(mqtt dry-run: publish topic=(\S+) payload=(.*))");
  const std::regex stateTopic(R"re("state_topic":"([^"]+)")re");
  std::set<std::string> announced;
  size_t values = 0;
  for (const auto& msg : logMessages(r.err)) {
    std::smatch m, st;
    if (!std::regex_match(msg, m, line)) continue;
    const std::string topic = m[1], payload = m[2];
    if (topic.starts_with("ha/sensor/box1/")) {
      ASSERT_TRUE(std::regex_search(payload, st, stateTopic)) << payload;
      announced.insert(st[1]);
    } else if (topic.starts_with("metrics/")) {
      ++values;
      EXPECT_TRUE(announced.contains(topic)) << topic;
    }
  }
  EXPECT_GT(values, 10u) << r.err;
}

TEST(AgentBinary, ExitStatuses) {
  TempDir dir;
  std::string bad = dir.file("bad.yaml", "interval_seconds: [1\n");
  std::string wrongType = dir.file("wrong.yaml", "interval_seconds: soon\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string errContains;
  } cases[] = {
      {{"-h"}, 0, "Usage of kavro-metrics:"},
      {{"-help"}, 0, "-process-metrics-info"},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose"},
      {{"-interval", "x"}, 2, "invalid value \"x\" for flag -interval: parse error"},
      {{"-host"}, 2, "flag needs an argument: -host"},
      {{"---host=a"}, 2, "bad flag syntax: ---host=a"},
      {{"-config", dir.path(), "-dry-run-once"},
       1,
       "config load failed: config path is a directory"},
      {{"-config", bad, "-dry-run-once"}, 1, "config load failed: yaml:"},
      {{"-config", wrongType, "-dry-run-once"}, 1, "config load failed: "},
      {{"-config", "", "-print-vector-config", "-dry-run", "-host", "h"},
       1,
       "failed to generate vector config: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kBin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv, 30s, kNoEnv);
    EXPECT_EQ(r.exitCode, c.code) << c.args[0] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.errContains), std::string::npos) << c.args[0] << "\n" << r.err;
    EXPECT_EQ(r.err.find("mqtt dry-run"), std::string::npos) << "nothing starts after a failure";
  }
}

TEST(AgentBinary, EnvironmentOnlyWithConfigFile) {
  TempDir dir;
  auto noFile =
      run({kBin, "-config", dir.path() + "/absent.yaml", "-dry-run-once", "-disable-local"}, 60s,
          {"KAVRO_HOST=envhost"});
  EXPECT_EQ(noFile.exitCode, 0);
  EXPECT_EQ(noFile.err.find("status/envhost"), std::string::npos) << noFile.err;

  std::string cfg = dir.file("c.yaml", "status_topic: st/$host\n");
  auto withFile =
      run({kBin, "-config", cfg, "-dry-run-once", "-disable-local"}, 60s, {"KAVRO_HOST=env host"});
  EXPECT_EQ(withFile.exitCode, 0);
  EXPECT_NE(withFile.err.find("will topic=st/env_host payload="), std::string::npos)
      << withFile.err;
}

TEST(AgentBinary, TerminateDuringLoopShutsDownWithZero) {
  Subprocess p({kBin, "-config", "", "-dry-run", "-interval", "1", "-host", "loop"}, kNoEnv);
  ASSERT_TRUE(p.waitForErr("publish topic=status/loop", 10s));
  std::this_thread::sleep_for(1500ms);  // let a cycle start
  p.signal(SIGTERM);
  auto r = p.wait(20s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(AgentBinary, InterruptIsHandledLikeTerminate) {
  Subprocess p({kBin, "-config", "", "-dry-run", "-interval", "3600", "-host", "int"}, kNoEnv);
  ASSERT_TRUE(p.waitForErr("publish topic=status/int", 10s));
  std::this_thread::sleep_for(300ms);
  p.signal(SIGINT);
  p.signal(SIGINT);  // a second request inside the window has no further effect
  auto r = p.wait(20s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
}

TEST(AgentBinary, InterruptWhileTheFirstConnectionIsAwaitedIsAStopRequest) {
  // A broker that takes the connection and never answers: the agent is
  // inside its first connection's wait when the listener sees it.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string broker = "tcp://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  Subprocess p({kBin, "-config", "", "-broker", broker, "-interval", "3600", "-host", "int2"},
               kNoEnv);
  pollfd pf{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 20000), 1) << "the agent did not connect";
  int conn = ::accept(silent, nullptr, nullptr);
  p.signal(SIGINT);
  auto r = p.wait(40s);
  if (conn >= 0) ::close(conn);
  ::close(silent);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
}  // namespace kavro::testing
