// The watchdog's judgement (progress, the STATUS line) on a fixed clock, and
// the watchdog itself against a notify socket of the test's own.
#include "agent/watchdog.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "agent/self_figures.h"
#include "core/context.h"
#include "support/notify_socket.h"
#include "support/subprocess.h"
#include "wire/catalogue.h"

namespace kavro::agent {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;
using kavro::testing::NotifySocket;

const SteadyClock::time_point T0 = SteadyClock::time_point(10000s);

TEST(Progress, LimitIsThreeIntervalsAndAtLeastAMinute) {
  EXPECT_EQ(progressLimit(1s), 60s);
  EXPECT_EQ(progressLimit(10s), 60s);
  EXPECT_EQ(progressLimit(20s), 60s);
  EXPECT_EQ(progressLimit(30s), 90s);
  EXPECT_EQ(progressLimit(300s), 900s);
}

TEST(Progress, StuckReasons) {
  struct Case {
    const char* what;
    seconds sinceLoopStart;
    std::optional<seconds> sinceCycle;
    std::optional<seconds> sinceBeat;  // nullopt: no worker
    seconds interval;
    std::string want;  // empty: making progress
  };
  const Case cases[] = {
      {"start-up, first cycle due", 30s, std::nullopt, 1s, 10s, ""},
      {"no cycle since the loop began", 61s, std::nullopt, 1s, 10s, "no cycle started for 61 s"},
      {"recent cycle", 1000s, 59s, 1s, 10s, ""},
      {"cycle too long ago", 1000s, 75s, 1s, 10s, "no cycle started for 75 s"},
      {"long interval widens the limit", 1000s, 170s, 1s, 60s, ""},
      {"long interval, still too long", 1000s, 181s, 1s, 60s, "no cycle started for 181 s"},
      {"no worker counts as fine", 1000s, 5s, std::nullopt, 10s, ""},
      {"worker beat recent", 1000s, 5s, 59s, 10s, ""},
      {"worker stopped", 1000s, 5s, 70s, 10s, "the mqtt worker has not moved for 70 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto now = T0 + 2000s;
    std::optional<SteadyClock::time_point> cycle;
    if (c.sinceCycle) cycle = now - *c.sinceCycle;
    const SteadyClock::time_point beat =
        c.sinceBeat ? now - *c.sinceBeat : SteadyClock::time_point{};
    const auto got = stuckReason(now, now - c.sinceLoopStart, cycle, beat, c.interval);
    EXPECT_EQ(got.value_or(""), c.want);
  }
}

TEST(Progress, StatusLines) {
  struct Case {
    StatusFacts facts;
    std::string want;
  };
  auto facts = [](bool ever, bool up, int away, uint64_t waiting, bool store) {
    StatusFacts f;
    f.broker = "tcp://broker:1883";
    f.everConnected = ever;
    f.connected = up;
    f.awayFor = seconds(away);
    f.waiting = waiting;
    f.store = store;
    return f;
  };
  StatusFacts dry;
  dry.dryRun = true;
  const Case cases[] = {
      {facts(true, true, 0, 0, false), "publishing to tcp://broker:1883, 0 waiting"},
      {facts(true, true, 0, 12, true), "publishing to tcp://broker:1883, 12 waiting in the store"},
      {facts(true, false, 35, 1240, true), "broker away for 35 s, 1,240 waiting in the store"},
      {facts(true, false, 3, 1234567, false), "broker away for 3 s, 1,234,567 waiting"},
      {facts(false, false, 0, 7, false), "connecting to tcp://broker:1883, 7 waiting"},
      {dry, "dry run: printing, not publishing"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusLine(c.facts), c.want);

  // While the log shipper's Vector is provisioned (perhaps downloaded).
  StatusFacts f = facts(false, false, 0, 3, false);
  f.provisioning = true;
  dry.provisioning = true;
  const Case provisioning[] = {
      {f, "connecting to tcp://broker:1883, 3 waiting; provisioning vector"},
      {dry, "dry run: printing, not publishing; provisioning vector"},
  };
  for (const auto& c : provisioning) EXPECT_EQ(statusLine(c.facts), c.want);
}

TEST(Progress, DisplayBrokerNeverShowsCredentials) {
  const std::pair<std::string, std::string> cases[] = {
      {"tcp://broker:1883", "tcp://broker:1883"},
      {"tcp://agent:s3cret@broker:1883", "tcp://broker:1883"},
      {"ssl://u:p@ss@b.example.net:8883, tcp://c:1883", "ssl://b.example.net:8883"},
      // Unparsable (a "/" in the password), and the "@" of a path, which
      // text alone cannot tell from one in a password.
      {"tcp://u:pa/ss@broker:1883", "tcp://broker:1883"},
      {"ws://broker:9001/mqtt@x", "ws://x"},
      {"user:pw@broker:1883", "broker:1883"},
      {"", "no broker"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(displayBroker(in), want) << in;
}

// --- the watchdog itself ----------------------------------------------------

class FakeOutput : public publish::MetricPublisher {
 public:
  Status PublishMetric(const wire::Metric&) override { return {}; }
  void Close() override {}
  publish::PublisherHealth health() const override {
    publish::PublisherHealth h;
    h.connected = connected.load();
    h.waitingMessages = waiting.load();
    h.reconnects = 4;
    h.workerBeat = SteadyClock::now();
    return h;
  }
  std::atomic<bool> connected{true};
  std::atomic<uint64_t> waiting{0};
};

WatchdogOptions options(const NotifySocket& s, std::chrono::microseconds watchdog) {
  WatchdogOptions o;
  o.interval = 1s;
  o.target.socket = s.name();
  o.target.watchdog = watchdog;
  o.broker = "tcp://broker:1883";
  o.tick = 100ms;
  return o;
}

std::vector<SteadyClock::time_point> pings(
    const std::vector<NotifySocket::Datagram>& got) {
  std::vector<SteadyClock::time_point> out;
  for (const auto& [t, m] : got) {
    if (m == "WATCHDOG=1") out.push_back(t);
  }
  return out;
}

TEST(Watchdog, ReadyStatusAndPingsAtHalfTheWatchdog) {
  NotifySocket sock("watchdog-test");
  ASSERT_TRUE(sock.bound());
  FakeOutput out;
  CycleClock cycles;
  cycles.started(SteadyClock::now());
  Watchdog wd(options(sock, 1'000'000us), out, cycles);  // pings every 500 ms
  wd.start();
  auto first = sock.collect(300ms);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].text, "READY=1\nSTATUS=publishing to tcp://broker:1883, 0 waiting");
  // The broker goes away: the line says so, and the pings go on.
  out.connected = false;
  out.waiting = 1240;
  auto got = sock.collect(3000ms);
  wd.stop();
  auto tail = sock.collect(300ms);
  bool away = false;
  for (const auto& [t, m] : got) away = away || m.starts_with("STATUS=broker away for ");
  EXPECT_TRUE(away);
  const auto p = pings(got);
  // About six in three seconds; the gaps stay under the watchdog's second
  // (the limit systemd applies) with room for a loaded machine.
  EXPECT_GE(p.size(), 3u);
  EXPECT_LE(p.size(), 8u);
  for (size_t i = 1; i < p.size(); ++i) EXPECT_LT(p[i] - p[i - 1], 1000ms);
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.back().text, "STOPPING=1\nSTATUS=stopping");
}

TEST(Watchdog, NoPingOnceTheLoopIsStuck) {
  NotifySocket sock("watchdog-test");
  ASSERT_TRUE(sock.bound());
  FakeOutput out;
  CycleClock cycles;
  cycles.started(SteadyClock::now() - 120s);  // the last cycle began two minutes ago
  Watchdog wd(options(sock, 400'000us), out, cycles);
  wd.start();
  auto got = sock.collect(1500ms);
  wd.stop();
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got[0].text.starts_with("READY=1"));
  // At most the ping sent with READY, before the first look.
  EXPECT_LE(pings(got).size(), 1u);
  bool said = false;
  for (const auto& [t, m] : got) said = said || m == "STATUS=stuck: no cycle started for 120 s";
  EXPECT_TRUE(said);
}

TEST(Watchdog, StuckCallsTheServiceHookOnce) {
  FakeOutput out;
  CycleClock cycles;
  cycles.started(SteadyClock::now() - 100s);
  std::atomic<int> calls{0};
  std::string reason;
  WatchdogOptions o;
  o.interval = 1s;
  o.tick = 50ms;
  o.onStuck = [&](const std::string& r) {
    if (calls++ == 0) reason = r;
  };
  Watchdog wd(std::move(o), out, cycles);
  wd.start();
  for (int i = 0; i < 100 && calls.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  wd.stop();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(reason, "no cycle started for 100 s");
}

// The self figures: one catalogue row each, from the output's health and
// the previous cycle.
TEST(SelfFigures, EveryRowFromTheOutputAndTheCycle) {
  FakeOutput out;
  out.waiting = 17;
  CycleClock cycles;
  SelfFigures p(out, cycles);
  auto ctx = Context::background();
  auto first = p.Collect(*ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 7u);  // no cycle_seconds before a cycle finished
  const auto start = SteadyClock::now();
  cycles.started(start);
  cycles.handedOver(start + 1500ms);
  auto got = p.Collect(*ctx);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 8u);
  for (size_t i = 0; i < got->size(); ++i) {
    const auto& m = (*got)[i];
    const wire::Figure& f = wire::figure(wire::fig::kAgentRss + i);
    EXPECT_EQ(m.Device, "agent");
    EXPECT_EQ(m.Name, f.name);
    EXPECT_EQ(m.Unit, f.unit);
    EXPECT_EQ(m.Source, "agent");
  }
  EXPECT_GT((*got)[0].Value, 1e5);  // rss: this test process
  EXPECT_GT((*got)[1].Value, 0);    // cpu_seconds
  EXPECT_EQ((*got)[2].Value, 17);   // store_messages
  EXPECT_EQ((*got)[5].Value, 4);    // reconnects
  EXPECT_DOUBLE_EQ((*got)[7].Value, 1.5);
}

}  // namespace
}  // namespace kavro::agent
