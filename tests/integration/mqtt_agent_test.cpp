// The built agent against a real mosquitto: the status lifecycle as the
// broker sees it when the process is killed or stopped cleanly, and what a
// broker outage costs in measurements and in shutdown time.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <thread>

#include "support/mosquitto_fixture.h"
#include "support/subprocess.h"

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<Subprocess> startAgent(const Mosquitto& broker, const std::string& host) {
  return std::make_unique<Subprocess>(
      std::vector<std::string>{KAVRO_BINARY, "-config", "", "-broker", broker.url(), "-host", host,
                               "-client-id", "kavro-it-" + host, "-interval", "1"},
      std::vector<std::string>{"KAVRO_HOST", "KAVRO_BROKER_URL", "MQTT_C_CLIENT_TRACE=ON"});
}

TEST(MqttAgent, KillLeavesTheOfflineWillStampedAtStart) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  Subscriber sub(broker, "#");
  ASSERT_TRUE(sub.connected());

  const int64_t started = nowMs();
  auto agent = startAgent(broker, "it-kill");
  auto online = sub.nextOn("status/it-kill", 10s);
  ASSERT_TRUE(online) << agent->errSoFar();
  const int64_t onlineTs = statusTs(online->payload, "online");
  ASSERT_GT(onlineTs, 0) << online->payload;

  // One cycle reaches the broker under the default template.
  auto cpu = sub.nextOn("metrics/it-kill/cpu/usage", 10s);
  ASSERT_TRUE(cpu) << agent->errSoFar();
  EXPECT_TRUE(std::regex_match(
      cpu->payload,
      std::regex(R"(\{"value":[-0-9.e+]+,"ts":\d{13},"unit":"pct","source":"\w+"\})")))
      << cpu->payload;

  agent->signal(SIGKILL);
  agent->wait(5s);
  auto will = sub.nextOn("status/it-kill", 10s);
  ASSERT_TRUE(will);
  const int64_t willTs = statusTs(will->payload, "offline");
  EXPECT_GE(willTs, started) << will->payload;
  EXPECT_LE(willTs, onlineTs) << "stamped when the publisher was created";

  Subscriber late(broker, "status/it-kill");
  auto kept = late.next(5s);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->retained);
  EXPECT_EQ(kept->payload, will->payload);
  // The library's trace stays off even when its variable asks for it.
  EXPECT_EQ(agent->outSoFar(), "");
}

TEST(MqttAgent, InterruptLeavesOnlineRetainedAndNoWill) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  Subscriber sub(broker, "status/#");
  ASSERT_TRUE(sub.connected());

  auto agent = startAgent(broker, "it-int");
  auto online = sub.nextOn("status/it-int", 10s);
  ASSERT_TRUE(online) << agent->errSoFar();
  agent->signal(SIGINT);
  auto r = agent->wait(10s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;

  ASSERT_TRUE(publishOnce(broker, "status/zz-sentinel", "x"));
  auto next = sub.next(5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->topic, "status/zz-sentinel") << "no offline will: " << next->payload;

  Subscriber late(broker, "status/it-int");
  auto kept = late.next(5s);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->retained);
  EXPECT_EQ(kept->payload, online->payload);
  for (const auto& line : logMessages(r.err)) {
    EXPECT_FALSE(line.starts_with("mqtt:")) << line;
  }
}

int64_t payloadTs(const std::string& payload) {
  static const std::regex ts(R"("ts":(\d+))");
  std::smatch m;
  return std::regex_search(payload, m, ts) ? std::stoll(m[1]) : -1;
}

TEST(MqttAgent, BrokerOutageCostsNoCycle) {
  Mosquitto broker({.persistence = true});
  ASSERT_TRUE(broker.start()) << broker.error();
  // A session kept by the broker across its restart, so nothing is missed.
  Subscriber sub(broker, "metrics/it-outage/#", "kavro-it-outage-" + std::to_string(::getpid()));
  ASSERT_TRUE(sub.connected());
  std::this_thread::sleep_for(1500ms);  // the broker's autosave keeps the session

  std::map<std::string, std::vector<int64_t>> seen;  // topic -> distinct ts
  auto take = [&](std::chrono::milliseconds wait) {
    auto m = sub.next(wait);
    if (!m) return false;
    auto& v = seen[m->topic];
    const int64_t ts = payloadTs(m->payload);
    if (std::find(v.begin(), v.end(), ts) == v.end()) v.push_back(ts);  // resent copies
    return true;
  };
  const std::string cpu = "metrics/it-outage/cpu/usage";

  auto agent = startAgent(broker, "it-outage");
  // Bounded by time, not by messages: a whole cycle may come before cpu/usage.
  const auto firstBy = std::chrono::steady_clock::now() + 20s;
  while (seen[cpu].empty() && std::chrono::steady_clock::now() < firstBy) take(500ms);
  ASSERT_FALSE(seen[cpu].empty()) << agent->errSoFar();
  std::this_thread::sleep_for(2s);
  const int64_t down = nowMs();
  broker.stop();
  ASSERT_TRUE(agent->waitForErr("mqtt: connection lost", 5s)) << agent->errSoFar();
  std::this_thread::sleep_for(20s - std::chrono::milliseconds(nowMs() - down));
  const int64_t up = nowMs();
  ASSERT_TRUE(broker.start()) << broker.error();

  // Read until cycles measured well after the outage arrive (the agent's
  // reconnection waits grow to 16 s during a 20 s outage), then stop it.
  const auto deadline = Clock::now() + 45s;
  while (Clock::now() < deadline && (seen[cpu].empty() || seen[cpu].back() < up + 3000)) {
    take(500ms);
  }
  const int64_t stopped = nowMs();
  agent->signal(SIGINT);
  auto r = agent->wait(15s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  while (take(2s)) {
  }

  // Every cycle is whole: each metric once per cycle, stamped with its cycle.
  // A cycle that ran into the interrupt may lack what a provider gave up.
  for (auto& [topic, ts] : seen) {
    std::erase_if(ts, [&](int64_t t) { return t > stopped - 1000; });
    std::sort(ts.begin(), ts.end());
  }
  const auto cycles = seen[cpu];
  ASSERT_GE(cycles.size(), 6u);
  EXPECT_GE(seen.size(), 25u);
  for (const auto& [topic, ts] : seen) {
    ASSERT_EQ(ts.size(), cycles.size()) << topic << ": " << ::testing::PrintToString(ts);
    for (size_t i = 0; i < ts.size(); ++i) EXPECT_LT(std::abs(ts[i] - cycles[i]), 900) << topic;
  }
  // No stretch without a measured cycle, and the outage's cycles arrived.
  for (size_t i = 1; i < cycles.size(); ++i) {
    EXPECT_LE(cycles[i] - cycles[i - 1], 7000) << "gap before cycle " << i;
  }
  const auto during = std::count_if(cycles.begin(), cycles.end(),
                                    [&](int64_t ts) { return ts > down + 500 && ts < up; });
  EXPECT_GE(during, 3) << "cycles measured while the broker was away";
  EXPECT_GT(cycles.back(), up);
}

TEST(MqttAgent, InterruptDuringAnOutageEndsWithinSixSeconds) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  Subscriber sub(broker, "metrics/#");
  ASSERT_TRUE(sub.connected());
  auto agent = startAgent(broker, "it-int-down");
  ASSERT_TRUE(sub.nextOn("metrics/it-int-down/", 15s)) << agent->errSoFar();

  broker.stop();
  ASSERT_TRUE(agent->waitForErr("mqtt: connection lost", 5s)) << agent->errSoFar();
  std::this_thread::sleep_for(1500ms);  // a cycle is now awaiting its acknowledgements
  const auto start = Clock::now();
  agent->signal(SIGINT);
  auto r = agent->wait(60s);
  const auto took = Clock::now() - start;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_LT(took, 6500ms);
}

}  // namespace
}  // namespace kavro::testing
