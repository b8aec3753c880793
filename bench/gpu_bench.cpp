// Reading one LibreHardwareMonitor sensor tree into GPU metrics, against
// nlohmann::json::parse alone on the same bytes. The tree is generated here:
// about 330 nodes and 150 KB, shaped like a desktop with two GPUs as a
// recent release serves it (indented, RawValue keys, German decimal comma).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "providers/gpu_lhm_parse.h"

namespace {

using ojson = nlohmann::ordered_json;

int nextId = 0;

ojson node(const std::string& text, const std::string& image) {
  ojson n;
  n["id"] = nextId++;
  n["Text"] = text;
  n["Min"] = "";
  n["Value"] = "";
  n["Max"] = "";
  n["ImageURL"] = image;
  n["Children"] = ojson::array();
  return n;
}

ojson sensor(const std::string& hw, const std::string& text, const std::string& type, int index,
             double raw, const std::string& unit) {
  char value[64];
  std::snprintf(value, sizeof value, "%.1f %s", raw, unit.c_str());
  for (char* c = value; *c; ++c) {
    if (*c == '.') *c = ',';
  }
  ojson n;
  n["id"] = nextId++;
  n["Text"] = text;
  n["Min"] = value;
  n["Value"] = value;
  n["Max"] = value;
  std::string lowerType = type;
  for (char& c : lowerType) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  n["SensorId"] = hw + "/" + lowerType + "/" + std::to_string(index);
  n["Type"] = type;
  n["RawMin"] = raw * 0.9;
  n["RawValue"] = raw;
  n["RawMax"] = raw * 1.1;
  n["ImageURL"] = "images/transparent.png";
  n["Children"] = ojson::array();
  return n;
}

struct GroupSpec {
  const char* group;
  const char* type;
  const char* unit;
  std::vector<std::string> labels;
};

ojson hardware(const std::string& name, const std::string& hw,
               const std::vector<GroupSpec>& groups) {
  ojson h = node(name, "images_icon/chip.png");
  h["HardwareId"] = hw;
  for (const auto& g : groups) {
    ojson grp = node(g.group, "images_icon/" + std::string(g.group) + ".png");
    int i = 0;
    for (const auto& label : g.labels) {
      grp["Children"].push_back(sensor(hw, label, g.type, i, 10.0 + 7.3 * i, g.unit));
      ++i;
    }
    h["Children"].push_back(std::move(grp));
  }
  return h;
}

std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> v;
  for (int i = 1; i <= n; ++i) v.push_back(prefix + " #" + std::to_string(i));
  return v;
}

ojson gpu(const std::string& name, const std::string& hw) {
  return hardware(
      name, hw,
      {{"Voltages", "Voltage", "V", {"GPU Core Voltage"}},
       {"Powers", "Power", "W", {"GPU Package", "GPU Board"}},
       {"Clocks", "Clock", "MHz", {"GPU Core", "GPU Memory", "GPU Video"}},
       {"Temperatures",
        "Temperature",
        "°C",
        {"GPU Core", "GPU Hot Spot", "GPU Memory Junction", "GPU Memory #1", "GPU Memory #2"}},
       {"Load",
        "Load",
        "%",
        {"GPU Core", "GPU Memory Controller", "GPU Video Engine", "GPU Bus", "GPU Memory",
         "GPU Power", "D3D 3D", "D3D Copy", "D3D Copy", "D3D Overlay", "D3D Security",
         "D3D Video Decode", "D3D Video Encode", "D3D VR"}},
       {"Fans", "Fan", "RPM", {"GPU Fan 1", "GPU Fan 2"}},
       {"Controls", "Control", "%", {"GPU Fan 1", "GPU Fan 2"}},
       {"Data", "Data", "GB", {"GPU Memory Free", "GPU Memory Used", "GPU Memory Total"}},
       {"Small Data",
        "SmallData",
        "MB",
        {"GPU Memory Free", "GPU Memory Used", "GPU Memory Total"}},
       {"Throughput", "Throughput", "MB/s", {"GPU PCIe Rx", "GPU PCIe Tx"}}});
}

std::string makeTree() {
  nextId = 0;
  ojson root = node("Sensor", "");
  root["Version"] = "0.9.7";
  ojson computer = node("WORKSTATION", "images_icon/computer.png");
  ojson board = hardware("ASUS PRIME X670-P", "/motherboard", {});
  board["Children"].push_back(
      hardware("Nuvoton NCT6799D", "/lpc/nct6799d/0",
               {{"Voltages", "Voltage", "V", numbered("Voltage", 22)},
                {"Temperatures", "Temperature", "°C", numbered("Temperature", 18)},
                {"Fans", "Fan", "RPM", numbered("Fan", 7)},
                {"Controls", "Control", "%", numbered("Fan Control", 7)}}));
  computer["Children"].push_back(std::move(board));
  computer["Children"].push_back(hardware(
      "AMD Ryzen 9 7950X", "/amdcpu/0",
      {{"Voltages", "Voltage", "V", {"Core (SVI2 TFN)", "SoC (SVI2 TFN)", "VDDCR", "VDDCR SoC"}},
       {"Powers", "Power", "W", numbered("Core", 16)},
       {"Clocks", "Clock", "MHz", numbered("Core", 16)},
       {"Temperatures", "Temperature", "°C", {"Core (Tctl/Tdie)", "CCD1 (Tdie)", "CCD2 (Tdie)"}},
       {"Load", "Load", "%", numbered("CPU Core", 16)},
       {"Factors", "Factor", "", numbered("Core Multiplier", 16)}}));
  for (int d = 0; d < 2; ++d) {
    computer["Children"].push_back(
        hardware("Corsair CMH32GX5M2B6000Z30 (#" + std::to_string(d + 1) + ")",
                 "/memory/dimm/" + std::to_string(d),
                 {{"Temperatures", "Temperature", "°C", {"DIMM Temperature"}},
                  {"Data", "Data", "GB", {"Capacity"}},
                  {"Timings", "Timing", "ns", numbered("Timing", 8)}}));
  }
  computer["Children"].push_back(
      hardware("Total Memory", "/ram",
               {{"Load", "Load", "%", {"Memory"}},
                {"Data", "Data", "GB", {"Memory Used", "Memory Available"}}}));
  computer["Children"].push_back(gpu("NVIDIA GeForce RTX 4080 SUPER", "/gpu-nvidia/0"));
  computer["Children"].push_back(gpu("AMD Radeon(TM) Graphics", "/gpu-amd/0"));
  computer["Children"].push_back(hardware(
      "Samsung SSD 990 PRO 2TB", "/nvme/0",
      {{"Temperatures", "Temperature", "°C", {"Temperature", "Temperature #2"}},
       {"Load", "Load", "%", {"Used Space", "Read Activity", "Write Activity", "Total Activity"}},
       {"Data", "Data", "GB", {"Data Read", "Data Written"}},
       {"Throughput", "Throughput", "MB/s", {"Read Rate", "Write Rate"}}}));
  computer["Children"].push_back(hardware(
      "Samsung SSD 870 EVO 1TB", "/hdd/1",
      {{"Temperatures", "Temperature", "°C", {"Temperature"}},
       {"Load", "Load", "%", {"Used Space", "Read Activity", "Write Activity", "Total Activity"}},
       {"Data", "Data", "GB", {"Data Read", "Data Written"}},
       {"Throughput", "Throughput", "MB/s", {"Read Rate", "Write Rate"}}}));
  computer["Children"].push_back(
      hardware("QUADRO", "/usbhid/0C70/F00D/0",
               {{"Temperatures", "Temperature", "°C", numbered("Sensor", 4)},
                {"Fans", "Fan", "RPM", numbered("Fan", 4)},
                {"Flows", "Flow", "L/h", {"Flow Sensor"}}}));
  computer["Children"].push_back(
      hardware("Bluetooth Network Connection", "/nic/1",
               {{"Load", "Load", "%", {"Network Utilization"}},
                {"Data", "Data", "GB", {"Data Uploaded", "Data Downloaded"}},
                {"Throughput", "Throughput", "KB/s", {"Upload Speed", "Download Speed"}}}));
  computer["Children"].push_back(
      hardware("Ethernet", "/nic/0",
               {{"Load", "Load", "%", {"Network Utilization"}},
                {"Data", "Data", "GB", {"Data Uploaded", "Data Downloaded"}},
                {"Throughput", "Throughput", "KB/s", {"Upload Speed", "Download Speed"}}}));
  root["Children"].push_back(std::move(computer));
  return root.dump(2);
}

const std::string& tree() {
  static const std::string t = makeTree();
  return t;
}

void BM_NlohmannParseOnly(benchmark::State& state) {
  const std::string& doc = tree();
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannParseOnly);

void BM_DecodeAndBuildMetrics(benchmark::State& state) {
  using namespace kavro::providers::lhm;
  const std::string& doc = tree();
  std::size_t metrics = 0;
  for (auto _ : state) {
    auto root = decodeSensorTree(doc);
    auto ms = buildMetrics(*root, {});
    metrics = ms->size();
    benchmark::DoNotOptimize(ms);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["metrics"] = static_cast<double>(metrics);
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
  state.counters["nodes"] = nextId;
}
BENCHMARK(BM_DecodeAndBuildMetrics);

}  // namespace

BENCHMARK_MAIN();
