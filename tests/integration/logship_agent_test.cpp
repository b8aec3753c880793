// The log shipper through the built agent: the print option, and a dry-run
// loop supervising a fake Vector until an interrupt ends the agent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "logship_fixtures.h"
#include "support/notify_socket.h"
#include "support/subprocess.h"

namespace kavro::logship {
namespace {

using namespace std::chrono_literals;
using kavro::testing::logMessages;
using kavro::testing::run;
using kavro::testing::Subprocess;
using kavro::testing::TempDir;
using testing::FakeVector;

const std::string kBin = KAVRO_BINARY;
// Nothing from the calling environment may steer these runs.
const std::vector<std::string> kCleanEnv = {
    "KAVRO_ENABLE_LOGGING",  "KAVRO_LOGGING_FILES",    "KAVRO_LOGGING_API_KEY", "KAVRO_VECTOR_BIN",
    "KAVRO_VECTOR_DATA_DIR", "KAVRO_LOGGING_SINK_URL", "KAVRO_BROKER_URL",      "KAVRO_HOST"};

size_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) - lines.begin();
}

TEST(LogshipAgent, PrintOptionShowsMaskedDocumentWithJournal) {
  TempDir dir;
  const std::string cfg = dir.file("config.yaml",
                                   "enable_logging: docker, journald\n"
                                   "logging_files:\n"
                                   "  - '/var/log/app one/*.log'\n"
                                   "  - 'C:\\logs\\x.log'\n"
                                   "logging_api_key: sup3r-secret\n"
                                   "dry_run: true\n");
  auto r =
      run({kBin, "-config", cfg, "-print-vector-config", "-host", "h"}, 30s, kCleanEnv, dir.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(logMessages(r.err).empty()) << r.err;  // nothing but the document
  ASSERT_TRUE(r.out.ends_with("\"Bearer ********\"\n\n"));
  EXPECT_EQ(r.out.find("sup3r-secret"), std::string::npos);
  YAML::Node doc = YAML::Load(r.out);
  std::vector<std::string> sources;
  for (auto it : doc["sources"]) sources.push_back(it.first.as<std::string>());
  EXPECT_EQ(sources, (std::vector<std::string>{"docker", "journald", "files"}));
  EXPECT_EQ(doc["sources"]["files"]["include"][0].as<std::string>(), "/var/log/app one/*.log");
  EXPECT_EQ(doc["sources"]["files"]["include"][1].as<std::string>(), "C:\\logs\\x.log");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/.vector"))
      << "the print path creates nothing";
}

TEST(LogshipAgent, PrintOptionWithoutSourcesIsFatal) {
  auto r = run({kBin, "-config", "", "-print-vector-config", "-host", "h"}, 30s, kCleanEnv);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.out.empty());
  auto msgs = logMessages(r.err);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "failed to generate vector config: no valid logging sources enabled");
}

// The agent intercepts interrupts only once its signal watch is in place;
// before that an interrupt ends it at once. Waits until SIGINT is caught.
bool waitForSignalWatch(pid_t pid) {
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  for (int i = 0; i < 400; ++i) {
    std::istringstream in(testing::slurp(status));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("SigCgt:") &&
          (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) != 0) {
        return true;
      }
    }
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

std::string agentConfig(const TempDir& dir, const std::string& vectorBin,
                        const std::string& more = "") {
  return dir.file("config.yaml",
                  "dry_run: true\n"
                  "interval_seconds: 3600\n"
                  "enable_local: false\n"
                  "enable_logging: docker\n"
                  "logging_api_key: the-real-key\n"
                  "vector_data_dir: " +
                      dir.path() + "/vd\n" +
                      (vectorBin.empty() ? "" : "vector_bin: " + vectorBin + "\n") + more);
}

TEST(LogshipAgent, DryRunLoopSupervisesVectorUntilInterrupt) {
  TempDir dir;
  const std::string fake =
      testing::writeScript(dir.path() + "/vector", testing::fakeVectorScript(FakeVector::TrapsInt));
  Subprocess agent({kBin, "-config", agentConfig(dir, fake), "-host", "h"}, kCleanEnv);
  const std::string yaml = dir.path() + "/vd/vector.yaml";
  ASSERT_TRUE(agent.waitForErr("starting vector: " + fake + " --config " + yaml, 30s))
      << agent.errSoFar();
  EXPECT_EQ(testing::waitForArgs(fake), "--config " + yaml);
  struct stat st {};
  ASSERT_EQ(stat(yaml.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(testing::slurp(yaml).find("Authorization: \"Bearer the-real-key\""), std::string::npos);

  ASSERT_TRUE(waitForSignalWatch(agent.pid()));
  agent.signal(SIGINT);
  auto r = agent.wait(30s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto msgs = logMessages(r.err);
  const size_t stopping = indexOf(msgs, "stopping vector...");
  const size_t stopped = indexOf(msgs, "vector stopped gracefully");
  ASSERT_LT(stopping, msgs.size()) << r.err;
  ASSERT_LT(stopped, msgs.size()) << r.err;
  EXPECT_LT(stopping, stopped);
}

// A broker address with credentials and no logging_sink_url: Vector posts to
// the broker's host, never to the user name, and the agent says once that
// the key and the log lines would cross the network in clear.
TEST(LogshipAgent, SinkDerivedFromABrokerWithCredentialsIsItsHostAndIsWarnedOf) {
  TempDir dir;
  const std::string fake =
      testing::writeScript(dir.path() + "/vector", testing::fakeVectorScript(FakeVector::TrapsInt));
  Subprocess agent(
      {kBin, "-config",
       agentConfig(dir, fake, "broker_url: mqtts://agent:s3cret@broker.example.net:8883\n"),
       "-host", "h"},
      kCleanEnv);
  ASSERT_TRUE(agent.waitForErr("starting vector: ", 30s)) << agent.errSoFar();
  EXPECT_FALSE(testing::waitForArgs(fake).empty());
  const YAML::Node doc = YAML::LoadFile(dir.path() + "/vd/vector.yaml");
  EXPECT_EQ(doc["sinks"]["kavro_ingest"]["uri"].as<std::string>(),
            "http://broker.example.net/api/logs/ingest");

  ASSERT_TRUE(waitForSignalWatch(agent.pid()));
  agent.signal(SIGINT);
  auto r = agent.wait(30s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto msgs = logMessages(r.err);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(),
                       "logging: warning: the log sink http://broker.example.net/api/logs/ingest "
                       "is derived from broker_url and is plain HTTP: the logging_api_key and "
                       "every log line cross the network unencrypted; set logging_sink_url to an "
                       "https:// address"),
            1)
      << r.err;
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
}

TEST(LogshipAgent, EarlyExitIsReportedAndShutdownIsImmediate) {
  TempDir dir;
  const std::string fake = testing::writeScript(dir.path() + "/vector",
                                                testing::fakeVectorScript(FakeVector::ExitsWith3));
  Subprocess agent({kBin, "-config", agentConfig(dir, fake), "-host", "h"}, kCleanEnv);
  ASSERT_TRUE(agent.waitForErr("vector exited with error: exit status 3", 30s)) << agent.errSoFar();
  ASSERT_TRUE(waitForSignalWatch(agent.pid()));
  agent.signal(SIGINT);
  auto r = agent.wait(30s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto msgs = logMessages(r.err);
  const size_t stopping = indexOf(msgs, "stopping vector...");
  ASSERT_LT(stopping + 2, msgs.size()) << r.err;
  EXPECT_EQ(msgs[stopping + 1], "failed to kill vector gracefully: os: process already finished");
  EXPECT_EQ(msgs[stopping + 2], "vector stopped gracefully");
}

// A port on loopback that refuses connections: bound, never listened on.
int closedLoopbackPort(int& fd) {
  fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(LogshipAgent, MissingExecutableTriesTheDownloadAndRunsOn) {
  TempDir dir;
  // The download goes through a loopback proxy that refuses the connection,
  // so the attempt never leaves this machine.
  int fd = -1;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closedLoopbackPort(fd));
  std::vector<std::string> env = kCleanEnv;
  for (std::string v : {"https_proxy=", "HTTPS_PROXY=", "ALL_PROXY=", "all_proxy="}) {
    env.push_back(v + proxy);
  }
  env.insert(env.end(), {"NO_PROXY", "no_proxy"});
  Subprocess agent({kBin, "-config", agentConfig(dir, ""), "-host", "h"}, env);
  ASSERT_TRUE(agent.waitForErr("logging manager failed to start: ensure vector bin: ", 60s))
      << agent.errSoFar();
  ASSERT_TRUE(waitForSignalWatch(agent.pid()));
  agent.signal(SIGINT);
  auto r = agent.wait(30s);
  close(fd);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto msgs = logMessages(r.err);
  EXPECT_LT(indexOf(msgs, "vector binary not found, downloading version 0.40.0..."), msgs.size())
      << r.err;
  EXPECT_EQ(indexOf(msgs, "stopping vector..."), msgs.size()) << "Stop has nothing to stop";
}

// A loopback HTTP proxy that accepts connections and never answers, so the
// release download through it stays under way for as long as the test runs.
class StallingProxy {
 public:
  StallingProxy() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        listen(listener_, 8) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~StallingProxy() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) close(fd);
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections taken and not closed by the client.
  int held() const { return heldCount_; }
  bool waitHeld(int n, std::chrono::milliseconds timeout) const {
    for (auto end = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (heldCount_ >= n) return true;
    }
    return heldCount_ >= n;
  }

 private:
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int fd : held_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        if (int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0)
          held_.push_back(fd);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buf[4096];
        if (recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {  // the client gave up
          close(fds[i].fd);
          std::erase(held_, fds[i].fd);
        }
      }
      heldCount_ = static_cast<int>(held_.size());
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::vector<int> held_;  // the thread's own
  std::atomic<int> heldCount_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The release download may take minutes and is optional: READY=1 and the
// first cycle's figures come while it is still under way, the STATUS line
// says it runs, and a terminate request in the middle of it stops the agent
// cleanly, with nothing started and no failure reported.
TEST(LogshipAgent, ProvisioningGoesOnBesideTheLoopAndAStopCancelsIt) {
  TempDir dir;
  StallingProxy proxy;
  kavro::testing::NotifySocket sock("provisioning");
  ASSERT_TRUE(sock.bound());
  std::vector<std::string> env = kCleanEnv;
  for (std::string v : {"https_proxy=", "HTTPS_PROXY=", "ALL_PROXY=", "all_proxy="}) {
    env.push_back(v + proxy.url());
  }
  env.insert(env.end(), {"NO_PROXY", "no_proxy", "NOTIFY_SOCKET=" + sock.name(), "WATCHDOG_USEC",
                         "WATCHDOG_PID"});
  const std::string config = dir.file("config.yaml",
                                      "dry_run: true\n"
                                      "interval_seconds: 1\n"
                                      "enable_logging: docker\n"
                                      "logging_api_key: the-real-key\n"
                                      "vector_data_dir: " +
                                          dir.path() + "/vd\n");
  Subprocess agent({kBin, "-config", config, "-host", "h"}, env);

  std::vector<kavro::testing::NotifySocket::Datagram> got;
  for (int i = 0; i < 30 && got.empty(); ++i) got = sock.collect(1s);
  ASSERT_FALSE(got.empty()) << agent.errSoFar();
  EXPECT_EQ(got[0].text, "READY=1\nSTATUS=dry run: printing, not publishing; provisioning vector");

  ASSERT_TRUE(proxy.waitHeld(1, 30s)) << agent.errSoFar();
  ASSERT_TRUE(agent.waitForErr("mqtt dry-run: publish topic=metrics/h/cpu/usage ", 30s))
      << agent.errSoFar();
  EXPECT_EQ(proxy.held(), 1) << "the download is still under way";
  EXPECT_EQ(agent.errSoFar().find("logging manager failed to start"), std::string::npos)
      << agent.errSoFar();

  ASSERT_TRUE(waitForSignalWatch(agent.pid()));
  agent.signal(SIGTERM);
  auto r = agent.wait(30s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto msgs = logMessages(r.err);
  EXPECT_LT(indexOf(msgs, "vector binary not found, downloading version 0.40.0..."), msgs.size())
      << r.err;
  for (const char* absent : {"stopping vector...", "starting vector: "}) {
    EXPECT_EQ(r.err.find(absent), std::string::npos) << absent << "\n" << r.err;
  }
  EXPECT_EQ(r.err.find("logging manager failed to start"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/vd/vector.yaml"));
}

}  // namespace
}  // namespace kavro::logship
