// The agent against a real mosquitto holding retained discovery documents
// from an earlier run: at its first connection it clears the documents of
// its own node that it no longer publishes, and keeps another node's.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "support/mosquitto_fixture.h"
#include "support/subprocess.h"

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;

// The retained documents under `filter` as a fresh subscriber sees them.
std::set<std::string> retainedTopics(const Mosquitto& broker, const std::string& filter) {
  Subscriber sub(broker, filter);
  std::set<std::string> out;
  if (!sub.connected()) return out;
  while (auto m = sub.next(1500ms)) {
    if (m->retained && !m->payload.empty()) out.insert(m->topic);
  }
  return out;
}

TEST(DiscoverySweep, StaleOwnDocumentsClearedOthersKept) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  const std::string stale = "homeassistant/sensor/sw1/process_gone_9_threads/config";
  const std::string live = "homeassistant/sensor/sw1/cpu_usage/config";
  const std::string other = "homeassistant/sensor/other/process_gone_9_threads/config";
  for (const auto& t : {stale, live, other}) {
    ASSERT_TRUE(publishOnce(broker, t, R"({"name":"old"})", true)) << t;
  }

  Subscriber watch(broker, "homeassistant/sensor/#");
  ASSERT_TRUE(watch.connected());
  Subprocess agent({KAVRO_BINARY, "-config", "", "-broker", broker.url(), "-host", "sw1",
                    "-client-id", "kavro-it-sw1", "-interval", "1", "-ha-discovery"},
                   {"KAVRO_HOST", "KAVRO_BROKER_URL"});
  bool cleared = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!cleared && std::chrono::steady_clock::now() < deadline) {
    auto m = watch.next(2s);
    if (m && m->topic == stale && m->payload.empty()) cleared = true;
    EXPECT_FALSE(m && m->topic == other && m->payload.empty()) << "another node is never touched";
  }
  EXPECT_TRUE(cleared) << agent.errSoFar();
  EXPECT_TRUE(agent.waitForErr("discovery: cleared 1 stale configurations under "
                               "homeassistant/sensor/sw1/+/config",
                               5s))
      << agent.errSoFar();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(20s).exitCode, 0);

  auto kept = retainedTopics(broker, "homeassistant/sensor/#");
  EXPECT_FALSE(kept.contains(stale));
  EXPECT_TRUE(kept.contains(live));
  EXPECT_TRUE(kept.contains(other));
}

}  // namespace
}  // namespace kavro::testing
