// Reading LibreHardwareMonitor's sensor tree and walking it into metrics.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "providers/gpu_lhm_parse.h"

namespace kavro::providers::lhm {
namespace {

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(KAVRO_TESTDATA) + "/lhm/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

LHMNode decodeFixture(const std::string& name) {
  auto root = decodeSensorTree(readFixture(name));
  EXPECT_TRUE(root.has_value()) << name << ": " << (root ? "" : root.error().message());
  return root ? std::move(*root) : LHMNode{};
}

using TreeRow = std::tuple<std::string, std::string, double, std::string>;

std::vector<TreeRow> rows(const MetricList& ms) {
  std::vector<TreeRow> out;
  for (const auto& m : ms) out.emplace_back(m.Device, m.Name, m.Value, m.Unit);
  return out;
}

std::vector<std::string> texts(const std::vector<const LHMNode*>& nodes) {
  std::vector<std::string> out;
  for (const LHMNode* n : nodes) out.push_back(n->Text);
  return out;
}

TEST(GpuLhmTree, TwoGpusGermanCulture) {
  const LHMNode root = decodeFixture("two_gpus_de.json");
  EXPECT_EQ(texts(findGPUs(root)),
            (std::vector<std::string>{"NVIDIA GeForce RTX 3060", "Intel(R) UHD Graphics 730"}));

  const auto ts = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  auto got = buildMetrics(root, ts);
  ASSERT_TRUE(got.has_value());
  const std::vector<TreeRow> want = {
      {"gpu0", "voltage", 1.075, "V"},
      {"gpu0", "power", 139.9, "W"},
      {"gpu0", "clock", 2880, "MHz"},
      {"gpu0", "vram_clock", 11702, "MHz"},
      {"gpu0", "temp", 46, "C"},
      {"gpu0", "temp", 54.7, "C"},
      {"gpu0", "usage", 37.5, "pct"},
      {"gpu0", "vram_usage", 14, "pct"},
      {"gpu0", "vram_usage", 64.8, "pct"},
      {"gpu0", "vram_free", 5734.0 * 1048576, "bytes"},
      {"gpu0", "vram_used", 1610612736, "bytes"},
      {"gpu0", "vram_total", 12288.0 * 1048576, "bytes"},
      {"gpu0", "pcie_throughput", 12582912, "bytes/s"},
      {"gpu0", "pcie_throughput", 524800, "bytes/s"},
      {"gpu1", "clock", 350, "MHz"},
      {"gpu1", "usage", 0, "pct"},
      {"gpu1", "vram_used", 0, "bytes"},
  };
  EXPECT_EQ(rows(*got), want);
  for (const auto& m : *got) {
    EXPECT_EQ(m.Source, "lhm");
    EXPECT_EQ(m.Timestamp, ts);
    EXPECT_TRUE(m.Topic.empty());
    EXPECT_EQ(m.Payload, nullptr);
  }
}

TEST(GpuLhmTree, DecimalPointCultureDropsUncommaedZero) {
  auto got = buildMetrics(decodeFixture("one_gpu_en.json"), {});
  ASSERT_TRUE(got.has_value());
  const std::vector<TreeRow> want = {
      {"gpu0", "usage", 37.5, "pct"},
      {"gpu0", "clock", 2105, "MHz"},
      {"gpu0", "temp", 55, "C"},
      {"gpu0", "vram_used", 1610612736, "bytes"},
  };
  EXPECT_EQ(rows(*got), want);
}

TEST(GpuLhmTree, NestedGpusReportInnerSensorsTwice) {
  const LHMNode root = decodeFixture("nested_gpus.json");
  EXPECT_EQ(texts(findGPUs(root)),
            (std::vector<std::string>{"NVIDIA Tesla Board", "NVIDIA Tesla Partition",
                                      "Microsoft Basic Display GRAPHICS"}));
  auto got = buildMetrics(root, {});
  ASSERT_TRUE(got.has_value());
  const std::vector<TreeRow> want = {
      {"gpu0", "usage", 50, "pct"},
      {"gpu0", "usage", 25, "pct"},
      {"gpu1", "usage", 25, "pct"},
      {"gpu2", "clock", 300, "MHz"},
  };
  EXPECT_EQ(rows(*got), want);
}

TEST(GpuLhmTree, GraphicsLabelWithoutHardwareIdIsNoGpu) {
  const LHMNode root = decodeFixture("graphics_no_hwid.json");
  EXPECT_TRUE(findGPUs(root).empty());
  auto got = buildMetrics(root, {});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

TEST(GpuLhmTree, SensorsNeedIdAndKindAndIncludeTheStartNode) {
  auto root = decodeSensorTree(R"({"Text":"g","SensorId":"/s/0","Type":"Load","Children":[
      {"Text":"a","SensorId":"","Type":"Load"},
      {"Text":"b","SensorId":"/s/1","Type":""},
      {"Text":"c","Children":[{"Text":"d","SensorId":"/s/2","Type":"Clock"}]},
      {"Text":"e","SensorId":"/s/3","Type":"Fan"}]})");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(texts(extractSensors(*root)), (std::vector<std::string>{"g", "d", "e"}));
}

TEST(GpuLhmTree, KeysIgnoreCaseUnknownKeysAndNull) {
  auto root = decodeSensorTree(R"({
      "ID": 7, "TEXT": "root", "value": null, "Version": "0.9.7",
      "ImageURL": {"nested": [1, {"deep": [true, null]}]}, "RawValue": 12.5,
      "children": [null, {"hardwareid": "/gpu-amd/0", "SENSORID": null, "Type": "x",
                          "RawMin": [1, 2], "Text": "first", "text": "last"}]})");
  ASSERT_TRUE(root.has_value()) << root.error().message();
  EXPECT_EQ(root->ID, 7);
  EXPECT_EQ(root->Text, "root");
  EXPECT_EQ(root->Value, "");
  ASSERT_EQ(root->Children.size(), 1u);  // the null element is left out
  EXPECT_EQ(root->Children[0].HardwareID, "/gpu-amd/0");
  EXPECT_EQ(root->Children[0].SensorID, "");
  EXPECT_EQ(root->Children[0].Text, "last");

  auto nullDoc = decodeSensorTree(" null ");
  ASSERT_TRUE(nullDoc.has_value());
  EXPECT_TRUE(nullDoc->Children.empty());

  auto nullChildren = decodeSensorTree(R"({"Children":[{}],"Children":null})");
  ASSERT_TRUE(nullChildren.has_value());
  EXPECT_TRUE(nullChildren->Children.empty());
}

TEST(GpuLhmTree, WrongTypesAndBadJsonFailTheDocument) {
  const char* cases[] = {
      R"({"id":"1"})",
      R"({"id":1.5})",
      R"({"id":1e2})",
      R"({"id":18446744073709551615})",
      R"({"Text":5})",
      R"({"value":true})",
      R"({"HardwareId":{}})",
      R"({"SensorId":[]})",
      R"({"Children":{}})",
      R"({"Children":"none"})",
      R"({"Children":[1]})",
      R"({"Children":[[]]})",
      R"({"Children":[{"Type":7}]})",
      R"([])",
      R"("text")",
      R"(42)",
      R"({} x)",
      R"({"Text":"a",})",
      "{\"Text\":\"\xff\"}",  // not UTF-8
      "",
      "not json",
  };
  for (const char* doc : cases) {
    auto got = decodeSensorTree(doc);
    EXPECT_FALSE(got.has_value()) << doc;
    if (!got) EXPECT_FALSE(got.error().message().empty()) << doc;
  }
  EXPECT_EQ(decodeSensorTree(R"({"Value":3})").error().message(),
            R"("Value" holds a number, want a string)");
  EXPECT_EQ(decodeSensorTree(R"({"children":[{"Text":"a"},5]})").error().message(),
            R"(an element of "Children" is a number, want an object)");
  EXPECT_EQ(decodeSensorTree(R"({"ID":"7"})").error().message(),
            R"("ID" holds a string, want an integer)");
}

// {"Children":[{"Children":[ ... ]}]} with `levels` nodes below the root.
std::string nestedIn(std::size_t levels, const std::string& inner) {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += R"({"Children":[)";
  s += inner;
  for (std::size_t i = 0; i < levels; ++i) s += "]}";
  return s;
}

TEST(GpuLhmTree, DeepTreesAreWalkedWithoutRecursionAndBounded) {
  // 4000 node levels: 8000 JSON levels, inside the bound; walked, built and
  // destroyed without deep recursion.
  auto deep = decodeSensorTree(nestedIn(4000, R"({"HardwareId":"/gpu-x/0","Children":[
      {"Text":"GPU Core","Type":"Load","SensorId":"s","Value":"1,0 %"}]})"));
  ASSERT_TRUE(deep.has_value()) << deep.error().message();
  auto got = buildMetrics(*deep, {});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 1u);

  auto tooDeep = decodeSensorTree(nestedIn(5001, "{}"));
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().message(), "exceeded max depth");
}

TEST(GpuLhmTree, NestedGpuChainCannotMultiplyWithoutBound) {
  // Each of 200 nested GPU nodes is also a sensor, reported once per GPU
  // above it: 20100 metrics, over the bound.
  std::string s;
  const std::size_t n = 200;
  for (std::size_t i = 0; i < n; ++i) {
    s += R"({"HardwareId":"/gpu-x/0","SensorId":"s","Type":"Load","Text":"GPU Core",)"
         R"("Value":"1 %","Children":[)";
  }
  for (std::size_t i = 0; i < n; ++i) s += "]}";
  auto root = decodeSensorTree(s);
  ASSERT_TRUE(root.has_value());
  auto got = buildMetrics(*root, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "the sensor tree yields more than 16384 GPU metrics");
}

}  // namespace
}  // namespace kavro::providers::lhm
