// Per-device figures of the Linux HostStats and the hwmon reader, on the
// fixture tree tests/testdata/proc/basic (its sys/ holds class/net and
// class/hwmon) and on scratch trees.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "host/host_stats_linux.h"
#include "host/hwmon_parse.h"
#include "host/proc_parse.h"

namespace kavro::host {
namespace {

namespace fs = std::filesystem;

std::string basic() { return std::string(KAVRO_TESTDATA) + "/proc/basic"; }

TEST(PerDeviceParse, CpuLinesAndInterfaces) {
  auto cpus = proc::parseProcStatPerCpu(
      "cpu  1 2 3 4\ncpu0 1 0 0 3\ncpu3 5 0 5 10 0 0 0 0\ncpufreq 1 2 3 4\nintr 1\n");
  ASSERT_TRUE(cpus) << cpus.error().message();
  ASSERT_EQ(cpus->size(), 2u);
  EXPECT_EQ((*cpus)[0].index, 0u);
  EXPECT_EQ((*cpus)[1].index, 3u);  // an offline CPU leaves a gap
  EXPECT_DOUBLE_EQ((*cpus)[1].times.busy(), 10);
  EXPECT_FALSE(proc::parseProcStatPerCpu("cpu0 1 x 3 4\n"));

  auto rows = proc::parseNetDevPerInterface(
      "Inter-|   Receive |  Transmit\n face |bytes packets|bytes\n"
      "  eth0: 1 2 3 4 0 0 0 0 5 6 7 8 0 0 0 0\n"
      "odd:name:9 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\n");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].name, "eth0");
  EXPECT_EQ((*rows)[0].counters.bytesSent, 5u);
  EXPECT_EQ((*rows)[0].counters.dropOut, 8u);
  EXPECT_EQ((*rows)[1].name, "odd:name");  // the name ends at the last colon
}

TEST(PerDeviceLinux, InterfacesWithLoopbackFromSysfs) {
  auto hs = newLinuxHostStats(basic(), basic() + "/sys");
  auto rows = hs->netIOCountersPerInterface();
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::pair<std::string, bool>> got;
  NetIOCounters sum;
  for (const auto& r : *rows) {
    got.emplace_back(r.name, r.loopback);
    proc::addCounters(sum, r.counters);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"lo", true}, {"eth0", false}, {"wlan0", false}}));
  auto total = hs->netIOCounters();
  ASSERT_TRUE(total);
  EXPECT_EQ(sum.bytesRecv, total->bytesRecv);  // the per-interface rows add up to the total
  EXPECT_EQ(sum.packetsSent, total->packetsSent);
}

class ScratchProc {
 public:
  ScratchProc() {
    std::string tmpl = (fs::temp_directory_path() / "kavro-perdev-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  }
  ~ScratchProc() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& path() const { return dir_; }
  void write(const std::string& name, const std::string& text) const {
    fs::create_directories(fs::path(dir_ + "/" + name).parent_path());
    std::ofstream(dir_ + "/" + name, std::ios::trunc) << text;
  }

 private:
  std::string dir_;
};

TEST(PerDeviceLinux, PerCpuSharesFromTheirOwnBaseline) {
  ScratchProc p;
  p.write("stat", "cpu  0 0 0 0\ncpu0 0 0 0 0\ncpu1 0 0 0 0\n");
  auto hs = newLinuxHostStats(p.path(), p.path() + "/sys");
  // cpu0: 30 busy of 100; cpu1: all idle; cpu2 new: no share yet.
  p.write("stat", "cpu  30 0 0 170\ncpu0 20 0 10 70\ncpu1 0 0 0 100\ncpu2 5 0 0 5\n");
  auto per = hs->perCpuPercent();
  ASSERT_TRUE(per) << per.error().message();
  EXPECT_EQ(*per, (std::vector<std::pair<uint32_t, double>>{{0, 30}, {1, 0}}));
  // The total has its own baseline, untouched by the per-CPU call.
  auto total = hs->cpuPercent();
  ASSERT_TRUE(total);
  EXPECT_NEAR(total->front(), 15, 1e-9);
  p.write("stat", "cpu  0 0 0 0\ncpu2 15 0 0 15\n");
  per = hs->perCpuPercent();
  ASSERT_TRUE(per);
  EXPECT_EQ(*per, (std::vector<std::pair<uint32_t, double>>{{2, 50}}));
}

TEST(Hwmon, FixtureChips) {
  auto hs = newLinuxHostStats(basic(), basic() + "/sys");
  auto chips = hs->hardwareSensors();
  ASSERT_TRUE(chips) << chips.error().message();
  struct Want {
    std::string chip, kind, type, label, unit;
    double value;
  };
  std::vector<Want> want = {
      {"coretemp", "cpu", "temperature", "Package id 0", "C", 45},
      {"coretemp", "cpu", "temperature", "Core 0", "C", 43.5},
      {"coretemp", "cpu", "temperature", "Core 0", "C", 44},
      {"nct6775", "mainboard", "temperature", "SYSTIN", "C", 31},
      {"nct6775", "mainboard", "fan", "fan1", "rpm", 1250},
      {"nct6775", "mainboard", "fan", "fan2", "rpm", 0},
      {"nct6775", "mainboard", "voltage", "Vcore", "V", 1.104},
      {"nct6775", "mainboard", "power", "power1", "W", 12.5},
      {"nvme", "storage", "temperature", "Composite", "C", 38.85},
      {"acpitz", "mainboard", "temperature", "temp1", "C", 27.8},
  };
  size_t i = 0;
  for (const auto& c : *chips) {
    for (const auto& r : c.readings) {
      ASSERT_LT(i, want.size());
      SCOPED_TRACE(i);
      EXPECT_EQ(c.name, want[i].chip);
      EXPECT_EQ(c.kind, want[i].kind);
      EXPECT_EQ(r.type, want[i].type);
      EXPECT_EQ(r.label, want[i].label);
      EXPECT_EQ(r.unit, want[i].unit);
      EXPECT_NEAR(r.value, want[i].value, 1e-9);
      ++i;
    }
  }
  EXPECT_EQ(i, want.size());  // hwmon10 after hwmon2: by number, not by name
}

TEST(Hwmon, ParserEdgeCases) {
  auto chip = hwmon::parseChip({{"temp1_input", "-5000\n"},
                                {"temp1_label", "  \n"},
                                {"temp2_input", ""},
                                {"fan_input", "5"},
                                {"in_x_input", "5"},
                                {"temp3_max", "90000"},
                                {"curr1_input", "5"},
                                {"in7_input", "99999999999999999999"}});
  EXPECT_EQ(chip.name, "hwmon");
  ASSERT_EQ(chip.readings.size(), 1u);
  EXPECT_EQ(chip.readings[0].label, "temp1");  // a blank label falls back to the file stem
  EXPECT_DOUBLE_EQ(chip.readings[0].value, -5);
  EXPECT_EQ(hwmon::chipKind("k10temp"), "cpu");
  EXPECT_EQ(hwmon::chipKind("it8792"), "mainboard");
  EXPECT_EQ(hwmon::chipKind("drivetemp"), "storage");
}

TEST(Hwmon, MissingTreeIsNoChips) {
  ScratchProc p;
  auto hs = newLinuxHostStats(p.path(), p.path() + "/sys");
  auto chips = hs->hardwareSensors();
  ASSERT_TRUE(chips);
  EXPECT_TRUE(chips->empty());
}

}  // namespace
}  // namespace kavro::host
