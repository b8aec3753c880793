// The agent's own health with the real binary: the notify protocol on a
// socket of the test's own (READY, STATUS, the watchdog's pace through a
// broker outage and a frozen broker), the self figures against a real
// mosquitto, and what a hung cycle loop or MQTT worker does to the watchdog
// (kavro-metrics-wedge: the agent with a test hook that hangs on purpose).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "support/mosquitto_fixture.h"
#include "support/notify_socket.h"
#include "support/subprocess.h"

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

size_t countPings(const std::vector<NotifySocket::Datagram>& got) {
  return static_cast<size_t>(
      std::count_if(got.begin(), got.end(), [](const auto& d) { return d.text == "WATCHDOG=1"; }));
}

// The longest stretch without a ping, from `from` to the end of `got`'s span.
Clock::duration longestSilence(const std::vector<NotifySocket::Datagram>& got,
                               Clock::time_point from, Clock::time_point to) {
  Clock::duration longest{};
  Clock::time_point last = from;
  for (const auto& d : got) {
    if (d.text != "WATCHDOG=1") continue;
    longest = std::max(longest, d.at - last);
    last = d.at;
  }
  return std::max(longest, to - last);
}

bool anyStartsWith(const std::vector<NotifySocket::Datagram>& got, const std::string& prefix) {
  return std::any_of(got.begin(), got.end(),
                     [&](const auto& d) { return d.text.find(prefix) != std::string::npos; });
}

std::vector<std::string> notifyEnv(const NotifySocket& s, std::chrono::seconds watchdog) {
  return {"NOTIFY_SOCKET=" + s.name(),
          "WATCHDOG_USEC=" + std::to_string(std::chrono::microseconds(watchdog).count()),
          "WATCHDOG_PID",
          "KAVRO_HOST",
          "KAVRO_BROKER_URL",
          "KAVRO_TEST_WEDGE"};
}

// A broker that goes away, then one that freezes (SIGSTOP), each for longer
// than the watchdog: the pings keep their pace throughout, since neither is
// the agent's fault, and the STATUS line follows the broker.
TEST(HealthAgent, NotifyReadyStatusAndPaceThroughOutageAndFrozenBroker) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  NotifySocket sock("pace");
  ASSERT_TRUE(sock.bound());
  // Pings every 2 s; systemd would act after 4 s without one.
  Subprocess agent({KAVRO_BINARY, "-config", "", "-broker", broker.url(), "-host", "it-pace",
                    "-client-id", "kavro-it-pace", "-interval", "1"},
                   notifyEnv(sock, 4s));
  auto start = sock.collect(12s);
  ASSERT_FALSE(start.empty()) << agent.errSoFar();
  EXPECT_EQ(start[0].text, "READY=1\nSTATUS=publishing to " + broker.url() + ", 0 waiting");
  EXPECT_GE(countPings(start), 3u);

  struct Phase {
    const char* what;
    std::function<void()> begin, end;
    const char* status;
  };
  const Phase phases[] = {
      {"broker away", [&] { broker.stop(); }, [&] { ASSERT_TRUE(broker.start()); },
       "STATUS=broker away for "},
      {"broker frozen", [&] { broker.signal(SIGSTOP); }, [&] { broker.signal(SIGCONT); }, ""},
  };
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.what);
    phase.begin();
    const auto from = Clock::now();
    auto got = sock.collect(12s);
    const auto to = Clock::now();
    phase.end();
    EXPECT_GE(countPings(got), 4u);
    EXPECT_LT(longestSilence(got, from, to), 4s);
    if (*phase.status) EXPECT_TRUE(anyStartsWith(got, phase.status)) << agent.errSoFar();
    // Back to publishing, once the reconnection schedule's wait under way
    // is over: after a 12 s outage that can be up to about 30 s.
    bool back = false;
    for (int i = 0; i < 9 && !back; ++i) {
      back = anyStartsWith(sock.collect(5s), "STATUS=publishing to " + broker.url());
    }
    EXPECT_TRUE(back) << agent.errSoFar();
  }
  agent.signal(SIGTERM);
  auto end = sock.collect(3s);
  auto r = agent.wait(20s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(anyStartsWith(end, "STOPPING=1"));
}

double valueOf(const std::string& payload) {
  return json::parse(payload).at("value").get<double>();
}
int64_t tsOf(const std::string& payload) { return json::parse(payload).at("ts").get<int64_t>(); }

uint64_t vmRssBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

struct Sample {
  int64_t ts;
  double value;
};

// The self figures of two agents (durable store, memory buffer) through one
// broker outage: rss near /proc's VmRSS, cpu_seconds growing, store_messages
// rising while the broker is away and back near zero after, and reconnects
// counting the outage. A persistent subscription keeps what was measured
// meanwhile.
TEST(HealthAgent, SelfFiguresThroughAnOutage) {
  Mosquitto broker({.persistence = true});
  ASSERT_TRUE(broker.start()) << broker.error();
  Subscriber sub(broker, "metrics/+/agent/#", "kavro-it-self-" + std::to_string(::getpid()));
  ASSERT_TRUE(sub.connected());
  TempDir tmp;
  struct Agent {
    std::string host;
    std::unique_ptr<Subprocess> proc;
  };
  std::vector<Agent> agents;
  for (const std::string kind : {"store", "memory"}) {
    std::vector<std::string> argv{KAVRO_BINARY,      "-config",    "",
                                  "-broker",         broker.url(), "-host",
                                  "it-self-" + kind, "-client-id", "kavro-it-self-" + kind,
                                  "-interval",       "1",          "-self-metrics"};
    if (kind == "store") {
      argv.push_back("-offline-store-dir");
      argv.push_back(tmp.path() + "/store");
    }
    agents.push_back(
        {"it-self-" + kind, std::make_unique<Subprocess>(
                                argv, std::vector<std::string>{"KAVRO_HOST", "KAVRO_BROKER_URL"})});
  }
  std::map<std::string, std::vector<Sample>> seen;  // "<host>/<name>"
  std::map<std::string, bool> rssChecked;
  auto take = [&](std::chrono::milliseconds wait) {
    auto m = sub.next(wait);
    if (!m) return;
    const std::string rest = m->topic.substr(std::string("metrics/").size());
    const std::string host = rest.substr(0, rest.find('/'));
    const std::string name = rest.substr(rest.rfind('/') + 1);
    seen[host + "/" + name].push_back({tsOf(m->payload), valueOf(m->payload)});
    if (name == "rss" && !rssChecked[host]) {
      // Read at once, so both describe about the same moment.
      for (const auto& a : agents) {
        if (a.host != host) continue;
        const double proc = static_cast<double>(vmRssBytes(a.proc->pid()));
        const double got = valueOf(m->payload);
        EXPECT_NEAR(got, proc, std::max(0.25 * proc, 2e6)) << host;
        rssChecked[host] = true;
      }
    }
  };
  const auto deadline = [](std::chrono::seconds s) { return Clock::now() + s; };
  for (auto until = deadline(12s); Clock::now() < until;) take(200ms);
  for (const auto& a : agents) {
    EXPECT_TRUE(rssChecked[a.host]) << a.host << ": " << a.proc->errSoFar();
    // The discovery-free plain figures: every row arrived.
    for (const char* n : {"rss", "cpu_seconds", "store_messages", "store_bytes", "dropped_messages",
                          "reconnects", "publish_failures", "cycle_seconds"}) {
      EXPECT_FALSE(seen[a.host + "/" + n].empty()) << a.host << "/" << n;
    }
  }

  broker.stop();
  const int64_t outageFrom = nowMs();
  std::this_thread::sleep_for(8s);
  const int64_t outageTo = nowMs();
  ASSERT_TRUE(broker.start()) << broker.error();
  for (auto until = deadline(30s); Clock::now() < until;) take(200ms);
  const int64_t settled = nowMs() - 10'000;  // the last ten seconds

  for (const auto& a : agents) {
    SCOPED_TRACE(a.host);
    const auto& waiting = seen[a.host + "/store_messages"];
    double duringMax = 0, afterMax = -1;
    for (const auto& s : waiting) {
      if (s.ts > outageFrom + 2000 && s.ts < outageTo) duringMax = std::max(duringMax, s.value);
      if (s.ts > settled) afterMax = std::max(afterMax, s.value);
    }
    // A cycle measures some forty figures, and without the store a cycle
    // during the outage waits for its acknowledgements (up to 5 s): at least
    // half a cycle's worth waited.
    EXPECT_GE(duringMax, 20) << a.proc->errSoFar();
    EXPECT_GE(afterMax, 0) << "no figure in the last ten seconds";
    EXPECT_LE(afterMax, 60);  // at most about the cycle under way
    const auto& reconnects = seen[a.host + "/reconnects"];
    ASSERT_FALSE(reconnects.empty());
    EXPECT_GE(reconnects.back().value, 1);
    const auto& cpu = seen[a.host + "/cpu_seconds"];
    ASSERT_GE(cpu.size(), 2u);
    EXPECT_GT(cpu.back().value, cpu.front().value);
    const auto& cycle = seen[a.host + "/cycle_seconds"];
    ASSERT_FALSE(cycle.empty());
    EXPECT_GE(cycle.back().value, 0);
    EXPECT_EQ(seen[a.host + "/dropped_messages"].back().value, 0);
  }
  for (auto& a : agents) {
    a.proc->signal(SIGTERM);
    auto r = a.proc->wait(20s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

// A hung cycle loop (dry run: no MQTT worker) and a hung MQTT worker (real
// broker), both at once: the pings go on until the progress limit (60 s at
// a 1 s interval), then stop, with one log line saying why.
TEST(HealthAgent, AHungLoopOrWorkerStarvesTheWatchdog) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  struct Case {
    std::string wedge;
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"cycle:3", {"-dry-run"}, "agent: stuck: no cycle started for "},
      {"mqtt-worker:3",
       {"-broker", broker.url()},
       "agent: stuck: the mqtt worker has not moved for "},
  };
  struct Running {
    const Case* c;
    std::unique_ptr<NotifySocket> sock;
    std::unique_ptr<Subprocess> proc;
    std::vector<NotifySocket::Datagram> got;
  };
  std::vector<Running> runs;
  for (const auto& c : cases) {
    const std::string tag = c.wedge.substr(0, c.wedge.find(':'));
    auto sock = std::make_unique<NotifySocket>("wedge-" + tag);
    ASSERT_TRUE(sock->bound());
    std::vector<std::string> argv{
        KAVRO_WEDGE_BINARY,      "-config",   "", "-host", "it-wedge-" + tag, "-client-id",
        "kavro-it-wedge-" + tag, "-interval", "1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto env = notifyEnv(*sock, 2s);
    env.push_back("KAVRO_TEST_WEDGE=" + c.wedge);
    runs.push_back({&c, std::move(sock), std::make_unique<Subprocess>(argv, env), {}});
  }
  // Both hang within seconds; the limit is 60 s after the last sign of life.
  for (auto& r : runs) {
    EXPECT_TRUE(r.proc->waitForErr("hangs now", 15s)) << r.proc->errSoFar();
  }
  const auto hungAt = Clock::now();
  std::vector<bool> stuck(runs.size(), false);
  std::vector<Clock::time_point> stuckSeen(runs.size());
  for (int round = 0; round < 1000 && Clock::now() < hungAt + 100s; ++round) {
    for (size_t i = 0; i < runs.size(); ++i) {
      auto got = runs[i].sock->collect(100ms);
      runs[i].got.insert(runs[i].got.end(), got.begin(), got.end());
      if (!stuck[i] && runs[i].proc->errSoFar().find(runs[i].c->reason) != std::string::npos) {
        stuck[i] = true;
        stuckSeen[i] = Clock::now();
      }
    }
    if (std::all_of(stuck.begin(), stuck.end(), [](bool b) { return b; })) break;
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    auto& r = runs[i];
    SCOPED_TRACE(r.c->wedge);
    EXPECT_TRUE(stuck[i]) << r.proc->errSoFar();
    // Fed while within the limit: pings well after the hang.
    size_t fedAfterHang = 0;
    for (const auto& d : r.got) {
      if (d.text == "WATCHDOG=1" && d.at > hungAt + 20s) ++fedAfterHang;
    }
    EXPECT_GE(fedAfterHang, 5u);
    // Once stuck, no ping at all.
    auto quiet = r.sock->collect(5s);
    EXPECT_EQ(countPings(quiet), 0u);
    EXPECT_TRUE(anyStartsWith(r.got, "STATUS=stuck: ") || anyStartsWith(quiet, "STATUS=stuck: "));
    r.proc->signal(SIGKILL);
    r.proc->wait(5s);
  }
}

}  // namespace
}  // namespace kavro::testing
