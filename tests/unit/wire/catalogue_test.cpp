// The metric catalogue against the README's list of figures, Home Assistant's
// accepted units, and the device-part rules.
#include "wire/catalogue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "wire/discovery.h"

namespace kavro::wire {
namespace {

std::string readme() {
  std::ifstream in(std::string(KAVRO_TESTDATA) + "/../../README.md");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using Row = std::tuple<std::string, std::string, std::string, std::string>;

// The README's "Host metrics" table: "| provider | `dev/name`, `name` unit; ... |".
// A backticked dev/name sets the device for the names that follow it; the
// word after a run of names is their unit.
std::set<Row> readmeFigures(const std::string& text) {
  std::set<Row> out;
  const size_t start = text.find("| provider | metrics |");
  if (start == std::string::npos) return out;
  std::istringstream lines(text.substr(start));
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);  // the separator row
  const std::regex rowRe(R"(^\| (\w+) \| (.*) \|$)");
  const std::regex tokenRe(R"(`([^`]+)`|([A-Za-z_]+))");
  while (std::getline(lines, line) && line.starts_with("|")) {
    std::smatch m;
    if (!std::regex_match(line, m, rowRe)) continue;
    const std::string provider = m[1];
    std::string rest = m[2];
    rest = rest.substr(0, rest.find('('));  // a trailing remark
    std::string device;
    std::vector<std::string> pending;
    for (std::sregex_iterator it(rest.begin(), rest.end(), tokenRe), end; it != end; ++it) {
      if ((*it)[1].matched) {
        std::string t = (*it)[1];
        if (auto slash = t.find('/'); slash != std::string::npos) {
          device = t.substr(0, slash);
          t = t.substr(slash + 1);
        }
        pending.push_back(t);
      } else {
        for (const auto& n : pending) out.insert({provider, device, n, (*it)[2]});
        pending.clear();
      }
    }
  }
  return out;
}

TEST(Catalogue, MatchesTheReadmeList) {
  std::set<Row> want;
  for (const Figure& f : catalogue()) {
    want.insert({std::string(f.provider), std::string(f.device), std::string(f.name),
                 std::string(f.unit)});
  }
  const auto got = readmeFigures(readme());
  EXPECT_EQ(got.size(), catalogue().size());
  EXPECT_EQ(got, want);
}

TEST(Catalogue, HomeAssistantClassesAreAccepted) {
  // Device classes with the units Home Assistant accepts for them.
  const std::set<std::pair<std::string_view, std::string_view>> accepted = {
      {"data_size", "B"}, {"duration", "ms"}, {"duration", "s"},  {"timestamp", ""},
      {"temperature", "°C"}, {"voltage", "V"}, {"power", "W"},   {"frequency", "MHz"},
      {"data_rate", "B/s"}};
  for (const Figure& f : catalogue()) {
    SCOPED_TRACE(std::string(f.device) + "/" + std::string(f.name));
    if (!f.ha.deviceClass.empty()) {
      EXPECT_TRUE(accepted.contains({f.ha.deviceClass, f.ha.unit}));
    }
    if (f.ha.deviceClass == "timestamp") {
      EXPECT_EQ(f.ha.stateClass, "");
    } else {
      EXPECT_EQ(f.ha.stateClass, f.counter ? "total_increasing" : "measurement");
    }
    // The same view the unit alone gives, where the unit has one.
    if (f.unit != "ops" && f.unit != "packets") {
      EXPECT_EQ(f.ha, sensorClassFor(f.unit, f.counter));
    }
  }
  EXPECT_EQ(sensorClassFor("rpm", false), (SensorClass{"rpm", "", "measurement"}));
  EXPECT_EQ(sensorClassFor("C", false), (SensorClass{"°C", "temperature", "measurement"}));
}

TEST(Catalogue, FindsTotalsAndPerDeviceRows) {
  struct Case {
    std::string device, name;
    size_t want;  // kCount: none
  } cases[] = {
      {"net", "bytes_in", fig::kNetBytesIn},   {"net_eth0", "bytes_in", fig::kNetBytesIn},
      {"diskio_sda", "read_ops", fig::kDiskioReadOps}, {"disk_root", "used", fig::kDiskUsed},
      {"cpu_3", "usage", fig::kCpuUsage},      {"mem_x", "used", fig::kCount},
      {"net_", "bytes_in", fig::kCount},       {"netx", "bytes_in", fig::kCount},
      {"gpu0", "usage", fig::kCount},
  };
  for (const auto& c : cases) {
    const Figure* f = findFigure(c.device, c.name);
    if (c.want == fig::kCount) {
      EXPECT_EQ(f, nullptr) << c.device;
    } else {
      EXPECT_EQ(f, &figure(c.want)) << c.device;
    }
  }
}

TEST(Catalogue, DevicePartsAreSafeAndDistinct) {
  struct Case {
    std::vector<std::string> raw;
    std::vector<std::string> want;
  } cases[] = {
      {{"eth0", "wlan0"}, {"eth0", "wlan0"}},
      {{" my disk ", "a+b#c"}, {"my_disk", "a_b_c"}},
      {{"", "\t"}, {"_-811c9dc5", "_-050c5d7e"}},
      {{"bad\xff", "ctl\x01x"}, {"bad_", "ctl_x"}},
      // Collisions: the name that lost nothing keeps its part.
      {{"a_b", "a b", "a/b"}, {"a_b", "a_b-4c4cfd5e", "a_b-7c4a6e9a"}},
  };
  for (const auto& c : cases) {
    auto got = devicePartsFor(c.raw);
    ASSERT_EQ(got.size(), c.raw.size());
    std::set<std::string> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const size_t dash = c.want[i].find('-');
      if (dash == std::string::npos) {
        EXPECT_EQ(got[i], c.want[i]);
      } else {  // a hash suffix: "-" and eight hex digits
        EXPECT_TRUE(got[i].starts_with(c.want[i].substr(0, dash + 1))) << got[i];
        EXPECT_EQ(got[i].size(), dash + 9) << got[i];
      }
      EXPECT_EQ(got[i].find_first_of("/+# \t\xff"), std::string::npos) << got[i];
      // Stable: the same set gives the same parts.
      EXPECT_EQ(got[i], devicePartsFor(c.raw)[i]);
    }
  }
  // One label twice, and a label that looks like a numbered one.
  const std::vector<std::string> same = {"temp", "temp", "temp-2", "temp"};
  EXPECT_EQ(devicePartsFor(same),
            (std::vector<std::string>{"temp", "temp-2", "temp-2-2", "temp-3"}));
}

}  // namespace
}  // namespace kavro::wire
