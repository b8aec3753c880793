// The whole sensor tree (the `hardware` setting beyond gpu) on small
// documents of a desktop and a laptop, with and without HardwareId.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "providers/gpu_lhm_parse.h"

namespace kavro::providers::lhm {
namespace {

LHMNode load(const std::string& name) {
  std::ifstream in(std::string(KAVRO_TESTDATA) + "/lhm/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto root = decodeSensorTree(ss.str());
  EXPECT_TRUE(root) << name << ": " << root.error().message();
  return root ? std::move(*root) : LHMNode{};
}

struct Row {
  std::string device, name, unit;
  double value;
  bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.device << "/" << r.name << "=" << r.value << " " << r.unit;
}

std::vector<Row> rows(const LHMNode& root, const std::vector<std::string>& kinds) {
  auto ms = buildHardwareMetrics(root, kinds, wire::SystemTime{});
  EXPECT_TRUE(ms) << ms.error().message();
  std::vector<Row> out;
  for (const auto& m : *ms) {
    EXPECT_EQ(m.Source, "lhm");
    out.push_back({m.Device, m.Name, m.Unit, m.Value});
  }
  return out;
}

const std::vector<std::string> kAll = {"gpu", "cpu", "mainboard", "memory", "storage", "network"};

const std::vector<Row> kDesktop = {
    {"mainboard0", "voltage_Vcore", "V", 1.104},
    {"mainboard0", "temperature_Motherboard", "C", 31},
    {"mainboard0", "temperature_CPU", "C", 42.5},
    {"mainboard0", "fan_CPU_Fan", "rpm", 1250},
    {"mainboard0", "fan_System_Fan__2", "rpm", 0},  // "#1" reads "-": no reading
    {"cpu0", "temperature_Core_(Tctl_Tdie)", "C", 48.3},
    {"cpu0", "temperature_Package", "C", 47},
    {"cpu0", "load_CPU_Total", "pct", 12.5},
    {"cpu0", "power_Package", "W", 35.2},
    {"cpu0", "clock_Core__1", "MHz", 4650},
    {"memory0", "data_Memory_Used", "bytes", 9.5 * 1073741824},
    {"memory0", "load_Memory", "pct", 59.4},
    {"gpu0", "temperature_GPU_Core", "C", 41},
    {"gpu0", "temperature_GPU_Hot_Spot", "C", 50.5},
    {"gpu0", "load_GPU_Core", "pct", 3},
    {"storage0", "temperature_Temperature", "C", 38},
    {"storage0", "temperature_Temperature-2", "C", 44},  // one label, two sensors
    {"storage0", "level_Percentage_Used", "pct", 2},
    {"network0", "throughput_Upload_Speed", "bytes/s", 1536},
    {"network0", "data_Data_Uploaded", "bytes", 2.0 * 1073741824},
};

TEST(LhmHardware, DesktopEverySensorItsOwnTopic) {
  EXPECT_EQ(rows(load("desktop_hwid.json"), kAll), kDesktop);
}

TEST(LhmHardware, OldDocumentRecognisedByIconsAndPlace) {
  const LHMNode old = load("desktop_old.json");
  EXPECT_FALSE(hasHardwareIds(old));
  EXPECT_TRUE(hasHardwareIds(load("desktop_hwid.json")));
  EXPECT_EQ(rows(old, kAll), kDesktop);
  // The default GPU rule needs HardwareId: nothing, as before.
  auto gpus = buildMetrics(old, wire::SystemTime{});
  ASSERT_TRUE(gpus);
  EXPECT_TRUE(gpus->empty());
}

TEST(LhmHardware, LaptopOnlyTheListedKinds) {
  const LHMNode laptop = load("laptop_en.json");
  EXPECT_EQ(rows(laptop, {"cpu", "storage"}),
            (std::vector<Row>{{"cpu0", "temperature_CPU_Package", "C", 55},
                              {"cpu0", "temperature_CPU_Core__1", "C", 53},
                              {"cpu0", "power_CPU_Package", "W", 12.3},
                              {"storage0", "temperature_Temperature", "C", 40}}));
  // The battery is of no known kind and never reported.
  EXPECT_EQ(rows(laptop, {"gpu", "mainboard"}),
            (std::vector<Row>{{"gpu0", "power_GPU_Power", "W", 1.2},
                              {"gpu0", "load_D3D_3D", "pct", 7}}));
}

TEST(LhmHardware, DefaultModeUnchanged) {
  EXPECT_FALSE(hardwareMode({"gpu"}));
  EXPECT_TRUE(hardwareMode({"gpu", "cpu"}));
  auto ms = buildMetrics(load("desktop_hwid.json"), wire::SystemTime{});
  ASSERT_TRUE(ms);
  std::vector<std::string> topics;
  for (const auto& m : *ms) topics.push_back(m.Device + "/" + m.Name);
  // Two temperatures share gpu0/temp in the default names.
  EXPECT_EQ(topics, (std::vector<std::string>{"gpu0/temp", "gpu0/temp", "gpu0/usage"}));
}

TEST(LhmHardware, KindOfNodes) {
  struct Case {
    std::string id, icon, want;
  } cases[] = {
      {"/amdcpu/0", "", "cpu"},         {"/intelcpu/1", "", "cpu"},
      {"/gpu-amd/0", "", "gpu"},        {"/lpc/it8688e/0", "", "mainboard"},
      {"/memory/dimm/1", "", "memory"}, {"/nic/%7BX%7D", "", "network"},
      {"/battery/0", "images_icon/battery.png", ""},
      {"/cpuid", "", ""},               {"", "images_icon/cpu.png", "cpu"},
      {"", "images_icon/chip.png", ""}, {"", "images_icon/temperature.png", ""},
  };
  for (const auto& c : cases) {
    LHMNode n;
    n.HardwareID = c.id;
    n.ImageURL = c.icon;
    EXPECT_EQ(hardwareKind(n), c.want) << c.id << " " << c.icon;
  }
}

TEST(LhmHardware, ImageUrlOfAnotherTypeIsIgnored) {
  auto root = decodeSensorTree(R"({"Text":"x","ImageURL":5,"Children":[{"ImageURL":{"a":1}}]})");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->ImageURL, "");
}

}  // namespace
}  // namespace kavro::providers::lhm
