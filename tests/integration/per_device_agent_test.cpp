// The agent binary with per_device on, against a real mosquitto: the
// per-CPU, per-volume, per-disk and per-interface topics arrive beside the
// totals, which keep their topics and payload shape.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/mosquitto_fixture.h"
#include "support/subprocess.h"

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;

// Whole disks and non-loopback interfaces of this machine, as the agent
// counts them (/sys/block lists whole disks; virtual ones are left out).
std::set<std::string> netInterfaces() {
  std::ifstream in("/proc/net/dev");
  std::set<std::string> out;
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.rfind(':');
    if (line.find('|') != std::string::npos || colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") out.insert(name);
  }
  return out;
}

TEST(PerDeviceAgent, DeviceTopicsBesideUnchangedTotals) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  Subscriber sub(broker, "metrics/pd1/#");
  ASSERT_TRUE(sub.connected());

  Subprocess agent({KAVRO_BINARY, "-config", "", "-broker", broker.url(), "-host", "pd1",
                    "-client-id", "kavro-it-pd1", "-interval", "1", "-disk-paths", "/,/tmp",
                    "-per-device", "cpu,disk,diskio,net"},
                   {"KAVRO_HOST", "KAVRO_BROKER_URL"});
  const std::regex shape(R"(\{"value":[-0-9.e+]+,"ts":\d{13},"unit":"\w+","source":"hoststats"\})");
  std::set<std::string> topics;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Two cycles' worth, bounded in time.
  while (std::chrono::steady_clock::now() < deadline && topics.size() < 400) {
    auto m = sub.next(3s);
    if (!m) {
      if (topics.size() > 0) break;
      continue;
    }
    EXPECT_TRUE(std::regex_match(m->payload, shape)) << m->topic << " " << m->payload;
    if (topics.contains(m->topic) && topics.contains("metrics/pd1/system/processes")) break;
    topics.insert(m->topic);
  }
  ASSERT_FALSE(topics.empty()) << agent.errSoFar();

  for (const char* total : {"cpu/usage", "disk/used", "disk/usage", "net/bytes_in",
                            "net/drops_out", "mem/used", "system/uptime"}) {
    EXPECT_TRUE(topics.contains(std::string("metrics/pd1/") + total)) << total;
  }
  EXPECT_TRUE(topics.contains("metrics/pd1/cpu_0/usage"));
  EXPECT_TRUE(topics.contains("metrics/pd1/disk_root/total"));
  EXPECT_TRUE(topics.contains("metrics/pd1/disk_tmp/usage"));
  for (const auto& iface : netInterfaces()) {
    EXPECT_TRUE(topics.contains("metrics/pd1/net_" + iface + "/bytes_in")) << iface;
  }
  EXPECT_FALSE(topics.contains("metrics/pd1/net_lo/bytes_in")) << "loopback is left out";
  if (topics.contains("metrics/pd1/diskio/read_bytes")) {
    size_t perDisk = 0;
    for (const auto& t : topics) perDisk += t.starts_with("metrics/pd1/diskio_") ? 1 : 0;
    EXPECT_GE(perDisk, 7u) << "at least one whole disk's seven counters";
  }
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(20s).exitCode, 0);
}

}  // namespace
}  // namespace kavro::testing
