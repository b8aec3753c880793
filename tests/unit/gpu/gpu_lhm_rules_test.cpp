// The name, unit, value and zero rules of the GPU sensor provider.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "providers/gpu_lhm_parse.h"

namespace kavro::providers::lhm {
namespace {

struct NameCase {
  const char* text;
  const char* type;
  const char* name;
};

TEST(GpuLhmRules, MetricNameTable) {
  const NameCase cases[] = {
      {"GPU Core", "Load", "usage"},
      {"GPU Core", "LOAD", "usage"},
      {"gpu core", "load", "usage"},
      {"GPU Memory", "Load", "vram_usage"},
      {"GPU Memory Controller", "Load", "vram_usage"},
      {"GPU Video Engine", "Load", ""},
      {"D3D 3D", "Load", ""},
      {"GPU Core", "Clock", "clock"},
      {"GPU Memory", "Clock", "vram_clock"},
      {"Core Memory", "Clock", "clock"},  // first row of a kind wins
      {"GPU Shader", "Clock", ""},
      {"GPU Package", "Power", "power"},
      {"GPU Chip Power", "Power", "power"},
      {"GPU Power", "Power", ""},
      {"GPU Pac\u212Aage", "Power", "power"},  // Kelvin sign lower-cases to k
      {"GPU Core Voltage", "Voltage", "voltage"},
      {"GPU Memory Used", "SmallData", "vram_used"},
      {"GPU Memory Free", "SmallData", "vram_free"},
      {"GPU Memory Total", "SmallData", "vram_total"},
      {"GPU Memory Used", "Data", ""},
      {"GPU PCIe Rx", "Throughput", "pcie_throughput"},
      {"GPU PCIe Tx", "THROUGHPUT", "pcie_throughput"},
      {"GPU Core", "Temperature", "temp"},
      {"GPU Hot Spot", "Temperature", "temp"},
      {"Hot Spot", "Temperature", ""},
      {"GPU Fan 1", "Fan", ""},
      {"GPU Core", "", ""},
      {"GPU Core", "Loads", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeMetricName(c.text, c.type), c.name) << c.text << " / " << c.type;
  }
}

TEST(GpuLhmRules, UnitTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"Load", "pct"},        {"LOAD", "pct"},
      {"Clock", "MHz"},       {"Power", "W"},
      {"Voltage", "V"},       {"SmallData", "bytes"},
      {"smalldata", "bytes"}, {"Throughput", "bytes/s"},
      {"Temperature", "C"},   {"Fan", ""},
      {"Data", ""},           {"", ""},
  };
  for (const auto& [type, unit] : cases) EXPECT_EQ(getUnit(type), unit) << type;
}

TEST(GpuLhmRules, ValueTable) {
  const std::pair<const char*, double> cases[] = {
      {"37,5 %", 37.5},
      {"37.5 %", 37.5},
      {"1,5 GB", 1610612736},
      {"12,0 MB/s", 12582912},
      {"512,5 KB/s", 524800},
      {"2 KB", 2048},
      {"5734,0 MB", 5734.0 * 1048576},
      {"1 GB/s", 1},  // only the listed words scale
      {"1 kB", 1},
      {"1 mb", 1},
      {"46,0 °C", 46},
      {"1,075 V", 1.075},
      {" \t46,0\u00A0°C ", 46},  // Go splits at Unicode white space, NBSP included
      {"1,5\u2009GB", 1610612736},
      {"5 MB and more", 5242880},
      {"0,0 %", 0},
      {"0.0 %", 0},
      {"-", 0},
      {"", 0},
      {"   ", 0},
      {"1,2,3 %", 0},
      {"+2,5", 2.5},
      {"-3 W", -3},
      {"1e3 MHz", 1000},
      {"0x1p4 W", 16},
      {"1_000 MHz", 1000},
      {"1__000 MHz", 0},
      {"1e400 %", 0},  // out of range
      {"-1e400", 0},
      {"1e-400", 0},
      {"+nan", 0},
      {"infin", 0},
      {"12%", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseValue(text), want) << '"' << text << '"';
}

TEST(GpuLhmRules, ValueSpecialWords) {
  EXPECT_TRUE(std::isnan(parseValue("NaN")));
  EXPECT_TRUE(std::isnan(parseValue("nan %")));
  EXPECT_EQ(parseValue("inf %"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parseValue("-Infinity"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(parseValue("INF GB"), std::numeric_limits<double>::infinity());
}

TEST(GpuLhmRules, GoFloatGrammar) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"1", 1},
      {".5", 0.5},
      {"1.", 1},
      {"00012e3", 12000},
      {"1E2", 100},
      {".", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {".e1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1 ", std::nullopt},
      {"0x", std::nullopt},
      {"0x1", std::nullopt},
      {"0x.1", std::nullopt},
      {"0x1p", std::nullopt},
      {"0x1p-2", 0.25},
      {"0X.1P-2", 0.015625},
      {"0x1.8p1", 3},
      {"1_23.50_0_0e+1_2", 1.235e14},
      {"0x_1_2.3_4_5p+1_2", 74565},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1_.5", std::nullopt},
      {"1._5", std::nullopt},
      {"1e_5", std::nullopt},
      {"-_1", std::nullopt},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1.7976931348623159e308", std::nullopt},  // overflow is a range error
      {"-1e310", std::nullopt},
      {"0x1p1024", std::nullopt},
      {"1e+18446744073709551616", std::nullopt},
      {"5e-324", 5e-324},
      {"2e-324", 0},  // underflow is zero, no error
      {"1e-18446744073709551616", 0},
      {"0x1p-1080", 0},
      {"0.0000e999999", 0},
      {"Infinity", std::numeric_limits<double>::infinity()},
      {"+inf", std::numeric_limits<double>::infinity()},
      {"-nan", std::nullopt},
      {"infinit", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parseGoFloat(text), want) << '"' << text << '"';
  }
  EXPECT_TRUE(std::signbit(*parseGoFloat("-1e-999")));
}

// One GPU with one "GPU Core" load sensor whose value text is `value`.
LHMNode gpuWithLoad(const std::string& value) {
  LHMNode root;
  LHMNode& gpu = root.Children.emplace_back();
  gpu.Text = "GPU";
  gpu.HardwareID = "/gpu-nvidia/0";
  LHMNode& s = gpu.Children.emplace_back();
  s.Text = "GPU Core";
  s.Type = "Load";
  s.SensorID = "/gpu-nvidia/0/load/0";
  s.Value = value;
  return root;
}

TEST(GpuLhmRules, ZeroAndUnpublishableReadings) {
  const std::pair<const char*, bool> cases[] = {
      {"0,0 %", true},  {"0,0", true},       {"0,0 anything", true},
      {"0.0 %", false}, {"0", false},        {"0,00 %", false},
      {"0,0%", false},  {" 0,0 %", false},   {"-0,0 %", false},
      {"-", false},     {"", false},         {"NaN %", false},
      {"Inf %", false}, {"1e308 GB", false}, {"0,1 %", true},
  };
  for (const auto& [value, kept] : cases) {
    auto got = buildMetrics(gpuWithLoad(value), {});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), kept ? 1u : 0u) << '"' << value << '"';
  }
}

}  // namespace
}  // namespace kavro::providers::lhm
