// The built agent against three MQTT broker implementations: mosquitto,
// RabbitMQ's MQTT plugin (Debian's rabbitmq-server: 3.10 on Debian 12, 4.0
// on Debian 13) and aedes (Node.js). Each was written on its own from the
// standard, so together they catch what one of them happens to tolerate.
// For each: the figures and their shape, the status with its will, Home
// Assistant discovery, and an outage with the durable store on.
//
// One broker of each kind serves every test of this process (a RabbitMQ
// node takes seconds to start); the tests use host names of their own, so
// what one leaves retained never meets another. CMake runs one process per
// broker, as `it_mqtt_interop.<broker>`.
//
// Where the brokers may differ, the tests allow for it:
// - RabbitMQ sends retained messages only to subscriptions without
//   wildcards (its MQTT guide, "Retained Messages and Stores"): whatever is
//   looked up as retained is subscribed to by its exact topic, on every
//   broker alike, and the agent's sweep of stale discovery documents, which
//   reads them through a wildcard, is not tried there.
// - RabbitMQ maps topics onto AMQP routing keys, where "." separates levels
//   as "/" does: a topic with a dot reaches subscribers with "/" in its
//   place. The host names here have none.
// - When a will arrives is up to the broker once the connection is gone
//   (all three send it at once when the socket closes, but the standard only
//   bounds it by the keep-alive): the wait allows one and a half keep-alive
//   periods.
// - aedes keeps its state in memory, so its outage keeps the process and
//   drops every connection (support/aedes_fixture.h); the other two restart.
// - Messages may come twice (QoS 1); order is checked on each message's
//   first arrival.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "support/aedes_fixture.h"
#include "support/broker.h"
#include "support/mosquitto_fixture.h"
#include "support/rabbitmq_fixture.h"
#include "support/subprocess.h"

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The agent's keep-alive is 30 s; a broker that misses the socket's close
// sends the will once one and a half periods pass without a packet.
constexpr auto kWillWait = 50s;

std::unique_ptr<Broker> makeBroker(const std::string& kind) {
  // Persistence keeps the outage test's subscriber session across the restart.
  if (kind == "mosquitto") return std::make_unique<Mosquitto>(BrokerOptions{.persistence = true});
  if (kind == "rabbitmq") return std::make_unique<RabbitMq>();
  return std::make_unique<Aedes>();
}

// The broker of `kind` for this process, started; null with `error` set
// when it does not come up (and then it is not tried again).
Broker* sharedBroker(const std::string& kind, std::string& error) {
  static std::map<std::string, std::unique_ptr<Broker>> brokers;
  static std::map<std::string, std::string> failed;
  if (failed.contains(kind)) {
    error = failed[kind];
    return nullptr;
  }
  auto& b = brokers[kind];
  if (!b) b = makeBroker(kind);
  if (b->running()) return b.get();
  const auto t0 = Clock::now();
  if (!b->start()) {
    error = failed[kind] = b->error();
    return nullptr;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  std::printf("%s: started in %lld ms\n", kind.c_str(), static_cast<long long>(took.count()));
  return b.get();
}

std::unique_ptr<Subprocess> startAgent(const Broker& broker, const std::string& host,
                                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{KAVRO_BINARY,       "-config",   "",   "-broker",
                                broker.url(),       "-host",     host, "-client-id",
                                "kavro-io-" + host, "-interval", "1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<Subprocess>(argv,
                                      std::vector<std::string>{"KAVRO_HOST", "KAVRO_BROKER_URL"});
}

// Everything `sub` receives within `window`, or until `done` says so.
std::vector<Received> gather(Subscriber& sub, std::chrono::milliseconds window,
                             const std::function<bool(const std::vector<Received>&)>& done) {
  std::vector<Received> got;
  const auto end = Clock::now() + window;
  for (int i = 0; i < 100'000 && Clock::now() < end; ++i) {
    if (auto m = sub.next(100ms)) got.push_back(std::move(*m));
    if (done(got)) break;
  }
  return got;
}

size_t countOn(const std::vector<Received>& ms, const std::string& topic) {
  return std::count_if(ms.begin(), ms.end(), [&](const Received& m) { return m.topic == topic; });
}

int64_t payloadTs(const std::string& payload) {
  static const std::regex ts(R"("ts":(\d+))");
  std::smatch m;
  return std::regex_search(payload, m, ts) ? std::stoll(m[1]) : -1;
}

class Interop : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string error;
    broker_ = sharedBroker(GetParam(), error);
    ASSERT_NE(broker_, nullptr) << GetParam() << " did not start: " << error;
  }
  Broker& broker() { return *broker_; }
  bool isRabbitMq() const { return GetParam() == "rabbitmq"; }

 private:
  Broker* broker_ = nullptr;
};

// One cycle's figures under the default template, each in the wire's shape,
// at QoS 1 and not retained.
TEST_P(Interop, FiguresArriveInTheirShape) {
  const std::string host = "io-figures";
  Subscriber sub(broker(), "metrics/" + host + "/#");
  ASSERT_TRUE(sub.connected()) << sub.errors();
  auto agent = startAgent(broker(), host);
  const std::string cpu = "metrics/" + host + "/cpu/usage";
  auto got = gather(sub, 25s, [&](const auto& ms) { return countOn(ms, cpu) >= 2; });
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(10s).exitCode, 0);
  ASSERT_GE(countOn(got, cpu), 2u) << agent->errSoFar() << broker().log();

  static const std::regex shape(
      R"re(\{"value":(-?[0-9.]+(e[-+][0-9]+)?),"ts":(\d{13}),"unit":"(\w+)","source":"hoststats"\})re");
  std::map<std::string, std::string> unitOf;
  std::map<std::string, std::vector<int64_t>> cycles;
  for (const auto& m : got) {
    SCOPED_TRACE(m.topic);
    std::smatch f;
    ASSERT_TRUE(std::regex_match(m.payload, f, shape)) << m.payload;
    EXPECT_EQ(m.qos, 1);
    EXPECT_FALSE(m.retained);
    unitOf[m.topic.substr(("metrics/" + host + "/").size())] = f[4];
    cycles[m.topic].push_back(std::stoll(f[3]));
  }
  const std::map<std::string, std::string> expected{{"cpu/usage", "pct"},
                                                    {"mem/used", "bytes"},
                                                    {"mem/total", "bytes"},
                                                    {"mem/usage", "pct"},
                                                    {"swap/total", "bytes"},
                                                    {"disk/used", "bytes"},
                                                    {"disk/total", "bytes"},
                                                    {"disk/usage", "pct"},
                                                    {"net/bytes_in", "bytes"},
                                                    {"net/packets_out", "packets"},
                                                    {"system/load1", "load"},
                                                    {"system/uptime", "seconds"},
                                                    {"system/boot_time", "unix_seconds"},
                                                    {"system/processes", "count"}};
  for (const auto& [metric, unit] : expected) {
    EXPECT_EQ(unitOf[metric], unit) << metric;
  }
  EXPECT_GE(unitOf.size(), 25u);
  // The first cycle came whole, each figure stamped with its cycle.
  const int64_t first = cycles[cpu].front();
  for (const auto& [topic, ts] : cycles) {
    EXPECT_LT(std::abs(ts.front() - first), 900) << topic;
  }
}

// "online" is kept by the broker for newcomers; a killed agent leaves its
// will, stamped when it started, kept in its place.
TEST_P(Interop, KillLeavesTheWillRetained) {
  const std::string host = "io-kill";
  const std::string status = "status/" + host;
  Subscriber sub(broker(), status);
  ASSERT_TRUE(sub.connected()) << sub.errors();

  const int64_t started = nowMs();
  auto agent = startAgent(broker(), host);
  auto online = sub.nextOn(status, 15s);
  ASSERT_TRUE(online) << agent->errSoFar() << broker().log();
  const int64_t onlineTs = statusTs(online->payload, "online");
  ASSERT_GT(onlineTs, 0) << online->payload;
  {
    Subscriber late(broker(), status);
    auto kept = late.next(5s);
    ASSERT_TRUE(kept) << "no retained status";
    EXPECT_TRUE(kept->retained);
    EXPECT_EQ(kept->payload, online->payload);
  }

  agent->signal(SIGKILL);
  agent->wait(5s);
  auto will = sub.nextOn(status, kWillWait);
  ASSERT_TRUE(will) << broker().log();
  const int64_t willTs = statusTs(will->payload, "offline");
  EXPECT_GE(willTs, started) << will->payload;
  EXPECT_LE(willTs, onlineTs) << "stamped when the publisher was created";

  Subscriber late(broker(), status);
  auto kept = late.next(5s);
  ASSERT_TRUE(kept) << "no retained will";
  EXPECT_TRUE(kept->retained);
  EXPECT_EQ(kept->payload, will->payload);
}

// A clean stop publishes "offline" stamped at the stop before its clean
// disconnect, which makes the broker drop the will.
TEST_P(Interop, CleanStopLeavesOfflineRetainedAndNoWill) {
  const std::string host = "io-int";
  const std::string status = "status/" + host;
  const std::string sentinel = status + "-sentinel";
  const std::string cpu = "metrics/" + host + "/cpu/usage";
  Subscriber sub(broker(), std::vector<std::string>{status, sentinel, cpu});
  ASSERT_TRUE(sub.connected()) << sub.errors();

  auto agent = startAgent(broker(), host);
  auto online = sub.nextOn(status, 15s);
  ASSERT_TRUE(online) << agent->errSoFar() << broker().log();
  // The agent watches for signals only once its publisher is set up, just
  // before its first cycle; "online" may come before that.
  ASSERT_TRUE(sub.nextOn(cpu, 15s)) << agent->errSoFar();
  const int64_t stopping = nowMs();
  agent->signal(SIGINT);
  auto r = agent->wait(10s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;

  auto offline = sub.nextOn(status, 5s);
  ASSERT_TRUE(offline) << r.err;
  const int64_t offlineTs = statusTs(offline->payload, "offline");
  EXPECT_GE(offlineTs, stopping) << offline->payload;

  // Nothing more on the status: the sentinel, published after the agent
  // ended, comes next, and a will sent late would show in the second after.
  ASSERT_TRUE(publishOnce(broker(), sentinel, "x"));
  auto next = sub.next(5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->topic, sentinel) << "a will after a clean stop: " << next->payload;
  EXPECT_FALSE(sub.next(1s)) << "a will after a clean stop";

  Subscriber late(broker(), status);
  auto kept = late.next(5s);
  ASSERT_TRUE(kept) << "no retained status";
  EXPECT_TRUE(kept->retained);
  EXPECT_EQ(kept->payload, offline->payload);
}

// Every value's topic is announced, retained, before its first value; a
// newcomer gets every document; Home Assistant's birth message brings them
// all again.
TEST_P(Interop, DiscoveryDocumentsRetainedAndSentAgainAtHomeAssistantsBirth) {
  const std::string host = "io-ha";
  Subscriber sub(broker(), std::vector<std::string>{"homeassistant/sensor/" + host + "/#",
                                                    "metrics/" + host + "/#"});
  ASSERT_TRUE(sub.connected()) << sub.errors();
  auto agent = startAgent(broker(), host, {"-ha-discovery"});
  const std::string cpu = "metrics/" + host + "/cpu/usage";
  auto got = gather(sub, 25s, [&](const auto& ms) { return countOn(ms, cpu) >= 2; });
  ASSERT_GE(countOn(got, cpu), 2u) << agent->errSoFar() << broker().log();

  std::map<std::string, std::string> documents;  // config topic -> document
  std::set<std::string> announced;               // state topics
  for (const auto& m : got) {
    if (m.topic.starts_with("homeassistant/")) {
      ASSERT_TRUE(m.topic.ends_with("/config")) << m.topic;
      EXPECT_EQ(m.qos, 1) << m.topic;
      auto doc = nlohmann::json::parse(m.payload);
      announced.insert(doc.at("state_topic").get<std::string>());
      EXPECT_EQ(doc.at("availability").at(0).at("topic"), "status/" + host);
      EXPECT_TRUE(documents.emplace(m.topic, m.payload).second) << "sent twice: " << m.topic;
    } else {
      EXPECT_TRUE(announced.contains(m.topic)) << "a value before its document: " << m.topic;
    }
  }
  ASSERT_GE(documents.size(), 25u);

  // By exact topics: RabbitMQ keeps retained messages from wildcard filters.
  std::vector<std::string> topics;
  for (const auto& [topic, doc] : documents) topics.push_back(topic);
  {
    Subscriber late(broker(), topics);
    ASSERT_TRUE(late.connected()) << late.errors();
    auto kept = gather(late, 10s, [&](const auto& ms) { return ms.size() >= topics.size(); });
    std::map<std::string, std::string> keptDocs;
    for (const auto& m : kept) {
      EXPECT_TRUE(m.retained) << m.topic;
      keptDocs[m.topic] = m.payload;
    }
    EXPECT_EQ(keptDocs, documents);
  }

  ASSERT_TRUE(publishOnce(broker(), "homeassistant/status", "online"));
  std::set<std::string> again;
  gather(sub, 15s, [&](const auto& ms) {
    again.clear();
    for (const auto& m : ms) {
      if (documents.contains(m.topic)) again.insert(m.topic);
    }
    return again.size() >= documents.size();
  });
  EXPECT_EQ(again.size(), documents.size()) << agent->errSoFar();
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(10s).exitCode, 0);
}

// At its first connection the agent reads the documents its node left
// retained (a wildcard subscription) and clears those it no longer sends.
TEST_P(Interop, StaleDocumentsOfItsOwnAreCleared) {
  if (isRabbitMq()) {
    GTEST_SKIP() << "RabbitMQ sends no retained message to a wildcard subscription (its MQTT "
                    "guide, \"Retained Messages and Stores\"), so the agent cannot see its "
                    "stale documents there";
  }
  const std::string host = "io-sweep";
  const std::string stale = "homeassistant/sensor/" + host + "/process_gone_9_threads/config";
  ASSERT_TRUE(publishOnce(broker(), stale, R"({"name":"old"})", true));
  Subscriber watch(broker(), stale);
  ASSERT_TRUE(watch.connected()) << watch.errors();
  auto kept = watch.next(5s);
  ASSERT_TRUE(kept && kept->retained);

  auto agent = startAgent(broker(), host, {"-ha-discovery"});
  auto cleared = watch.next(20s);
  ASSERT_TRUE(cleared) << agent->errSoFar();
  EXPECT_EQ(cleared->payload, "");
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(10s).exitCode, 0);
  Subscriber late(broker(), stale);
  EXPECT_FALSE(late.next(2s)) << "the document is still retained";
}

// The broker goes away for a few seconds while the agent measures into its
// store, and comes back on its port with the subscriber's session kept:
// every cycle arrives afterwards, each topic's in the order measured.
TEST_P(Interop, OutageWithTheStoreLosesNoCycleAndKeepsTheOrder) {
  const std::string host = "io-outage";
  Subscriber sub(broker(), "metrics/" + host + "/#", "kavro-io-sub-" + std::to_string(::getpid()));
  ASSERT_TRUE(sub.connected()) << sub.errors();
  std::this_thread::sleep_for(1500ms);  // mosquitto's autosave keeps the session

  std::map<std::string, std::vector<int64_t>> firstArrivals;  // topic -> ts, copies left out
  auto take = [&](std::chrono::milliseconds wait) {
    auto m = sub.next(wait);
    if (!m) return false;
    auto& v = firstArrivals[m->topic];
    const int64_t ts = payloadTs(m->payload);
    if (std::find(v.begin(), v.end(), ts) == v.end()) v.push_back(ts);
    return true;
  };
  const std::string cpu = "metrics/" + host + "/cpu/usage";
  TempDir tmp;
  auto agent = startAgent(broker(), host, {"-offline-store-dir", tmp.path() + "/store"});
  for (auto until = Clock::now() + 20s; firstArrivals[cpu].empty() && Clock::now() < until;) {
    take(500ms);
  }
  ASSERT_FALSE(firstArrivals[cpu].empty()) << agent->errSoFar() << broker().log();
  std::this_thread::sleep_for(2s);

  const int64_t down = nowMs();
  broker().beginOutage();
  ASSERT_TRUE(agent->waitForErr("mqtt: connection lost", 10s)) << agent->errSoFar();
  std::this_thread::sleep_for(6s - std::chrono::milliseconds(nowMs() - down));
  const int64_t up = nowMs();
  ASSERT_TRUE(broker().endOutage()) << broker().error();
  const int64_t back = nowMs();  // a RabbitMQ node takes seconds to start
  std::printf("%s: back after %lld ms\n", GetParam().c_str(), static_cast<long long>(back - up));

  for (auto until = Clock::now() + 60s;
       Clock::now() < until &&
       (firstArrivals[cpu].empty() || firstArrivals[cpu].back() < back + 3000);) {
    take(500ms);
  }
  const int64_t stopped = nowMs();
  agent->signal(SIGINT);
  auto r = agent->wait(15s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  while (take(2s)) {
  }

  const auto cycles = firstArrivals[cpu];
  ASSERT_FALSE(cycles.empty());
  EXPECT_GT(cycles.back(), back) << r.err << sub.errors();
  // One cycle a second throughout, the outage's included.
  for (size_t i = 1; i < cycles.size(); ++i) {
    EXPECT_LE(cycles[i] - cycles[i - 1], 1600) << "gap before cycle " << i;
  }
  EXPECT_GE(std::count_if(cycles.begin(), cycles.end(),
                          [&](int64_t t) { return t > down + 500 && t < up; }),
            4)
      << "cycles measured while the broker was away";
  EXPECT_GE(firstArrivals.size(), 25u);
  // A cycle that ran into the interrupt may lack what a provider gave up.
  auto whole = [&](const std::vector<int64_t>& ts) {
    return std::count_if(ts.begin(), ts.end(), [&](int64_t t) { return t <= stopped - 1500; });
  };
  for (const auto& [topic, ts] : firstArrivals) {
    EXPECT_TRUE(std::is_sorted(ts.begin(), ts.end()))
        << topic << ": " << ::testing::PrintToString(ts);
    EXPECT_EQ(whole(ts), whole(cycles)) << topic;
  }
}

// Asked for MQTT 5, the agent speaks it where the broker does (mosquitto,
// RabbitMQ 4) and falls back to 3.1.1 where it does not (aedes, RabbitMQ
// 3.10), saying so once for that broker. Beside a mosquitto in one list,
// each broker gets its own version: when the first is away the agent goes on
// over 5 at the second, and back at the first it needs no second try of 5.
TEST_P(Interop, Version5WhereTheBrokerSpeaksItAndMixedListsWork) {
  const std::string host = "io-five";
  Mosquitto second;
  ASSERT_TRUE(second.start()) << second.error();
  Subscriber sub(broker(), "metrics/" + host + "/cpu/usage");
  Subscriber sub2(second, "metrics/" + host + "/cpu/usage");
  ASSERT_TRUE(sub.connected()) << sub.errors();
  ASSERT_TRUE(sub2.connected());
  std::vector<std::string> argv{KAVRO_BINARY, "-config",      "",
                                "-broker",    broker().url() + "," + second.url(),
                                "-host",      host,           "-client-id",
                                "kavro-io-" + host, "-interval", "1",
                                "-mqtt-version", "5"};
  Subprocess agent(argv, {"KAVRO_HOST", "KAVRO_BROKER_URL"});
  ASSERT_TRUE(sub.next(20s)) << agent.errSoFar() << broker().log();
  const std::string fallback = broker().url() + " does not take MQTT 5";
  const bool five = agent.errSoFar().find(fallback) == std::string::npos;
  if (GetParam() == "mosquitto") EXPECT_TRUE(five) << agent.errSoFar();
  if (GetParam() == "aedes") EXPECT_FALSE(five) << agent.errSoFar();
  std::printf("%s: MQTT %s\n", GetParam().c_str(), five ? "5" : "3.1.1 after refusing 5");

  broker().beginOutage();
  ASSERT_TRUE(agent.waitForErr("mqtt: connection lost", 10s)) << agent.errSoFar();
  ASSERT_TRUE(sub2.next(20s)) << agent.errSoFar();
  EXPECT_NE(second.log().find("as kavro-io-" + host + " (p5"), std::string::npos) << second.log();
  ASSERT_TRUE(broker().endOutage()) << broker().error();
  // Back to the head of the list at the next drop: the second goes away.
  second.stop();
  for (int i = 0; i < 3 && !sub.connected(); ++i) std::this_thread::sleep_for(500ms);
  bool back = false;
  for (auto until = Clock::now() + 40s; !back && Clock::now() < until;) back = sub.next(500ms).has_value();
  EXPECT_TRUE(back) << agent.errSoFar();
  agent.signal(SIGINT);
  auto r = agent.wait(15s);
  EXPECT_EQ(r.exitCode, 0);
  size_t said = 0;
  for (size_t at = 0; (at = r.err.find(fallback, at)) != std::string::npos; at += fallback.size()) {
    ++said;
  }
  EXPECT_EQ(said, five ? 0u : 1u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Brokers, Interop, ::testing::Values("mosquitto", "rabbitmq", "aedes"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kavro::testing
