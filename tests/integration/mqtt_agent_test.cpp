// The built agent against a real mosquitto: the status lifecycle as the
// broker sees it when the process is killed or stopped cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "support/mosquitto_fixture.h"
#include "support/subprocess.h"

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace kavro::testing
