// With none of the optional figure settings given, a one-shot dry run puts
// exactly the topics and payload shapes on the wire that the agent sent
// before per-device figures and the metric catalogue existed. The expected
// output was recorded from that earlier agent; readings, times and the OS
// name and version are masked because they differ from run to run.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/subprocess.h"

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;

std::string masked(std::string line) {
  static const std::regex value(R"re("value":-?[0-9][0-9.e+-]*)re");
  static const std::regex ts(R"re("ts":[0-9]+)re");
  static const std::regex model(R"re("model":"[^"]*")re");
  static const std::regex version(R"re("sw_version":"[^"]*")re");
  line = std::regex_replace(line, value, "\"value\":0");
  line = std::regex_replace(line, ts, "\"ts\":0");
  line = std::regex_replace(line, model, "\"model\":\"*\"");
  return std::regex_replace(line, version, "\"sw_version\":\"*\"");
}

// The device level of a metric topic (metrics/box1/<device>/...), or the
// whole topic for the rest; used to order the cycle's lines, whose providers
// finish in any order, while keeping each provider's own order.
std::string deviceOf(const std::string& line) {
  static const std::regex re(R"(topic=metrics/[^/]+/([^/ ]+)/)");
  std::smatch m;
  return std::regex_search(line, m, re) ? m[1].str() : std::string();
}

// The dry-run lines, masked, with the cycle's lines grouped by device.
// GPU lines are left out: a LibreHardwareMonitor test server may be
// listening on the machine.
std::vector<std::string> wireLines(const std::string& err) {
  std::vector<std::string> head, cycle;
  for (const auto& msg : logMessages(err)) {
    if (!msg.starts_with("mqtt dry-run: ") || msg.find("gpu") != std::string::npos) continue;
    (msg.find("topic=metrics/") != std::string::npos ? cycle : head).push_back(masked(msg));
  }
  std::stable_sort(cycle.begin(), cycle.end(),
                   [](const auto& a, const auto& b) { return deviceOf(a) < deviceOf(b); });
  head.insert(head.end(), cycle.begin(), cycle.end());
  return head;
}

std::vector<std::string> fixtureLines(const std::string& name) {
  std::ifstream in(std::string(KAVRO_TESTDATA) + "/wire/" + name);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(DryRunWire, UnchangedWithTheNewSettingsUnset) {
  auto r = run({KAVRO_BINARY, "-config", "", "-dry-run-once", "-host", "box1", "-disk-paths", "/",
                "-ha-discovery", "-interval", "10"},
               60s, {"KAVRO_HOST", "KAVRO_BROKER_URL"});
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto want = fixtureLines("dry_run_default.txt");
  ASSERT_FALSE(want.empty());
  const auto got = wireLines(r.err);
  EXPECT_EQ(got, want) << r.err;
}

}  // namespace
}  // namespace kavro::testing
