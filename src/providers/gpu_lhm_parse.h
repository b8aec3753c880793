// The pure half of the GPU sensor provider: reading LibreHardwareMonitor's
// sensor tree (/data.json) and turning it into metrics. Nothing here does I/O,
// so tests and benchmarks drive it with strings. Four files implement it:
// gpu_lhm_decode.cpp (the document decoder, which alone bounds what a
// document may cost), gpu_lhm_text.cpp (names, units, fields),
// gpu_lhm_value.cpp (readings) and gpu_lhm_walk.cpp (GPUs, hardware and the
// metrics of a collection).
//
// All functions are reentrant and keep no state. None of them throws.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "providers/provider.h"
#include "wire/metric.h"

namespace kavro::providers::lhm {

// The Source tag of every GPU metric.
inline constexpr std::string_view kSource = "lhm";

// Nesting limit of a decoded document, counted in JSON objects and arrays
// (the same bound Go's encoding/json applies). Each tree level uses two.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// Node limit of a decoded document, the root included. LibreHardwareMonitor's
// largest trees hold a few thousand nodes; a node costs about 300 bytes, so
// the limit keeps a tree within about 10 MiB, whatever the document's shape.
inline constexpr std::size_t kMaxNodes = 32768;

// Upper bound on the metrics one collection may produce. A GPU nested in a
// GPU reports its sensors once per GPU above it, so a deep chain of GPU nodes
// would otherwise grow the list with the square of the tree's depth.
inline constexpr std::size_t kMaxMetrics = 16384;

// One node of the sensor tree. The document is a single root node.
struct LHMNode {
  int64_t ID = 0;          // "id"; decoded, not used
  std::string Text;        // "Text": sensor label or hardware name
  std::string Value;       // "Value": formatted reading, e.g. "1,5 GB"
  std::string Min;         // "Min"; decoded, not used
  std::string Max;         // "Max"; decoded, not used
  std::string HardwareID;  // "HardwareId": set on hardware nodes
  std::string SensorID;    // "SensorId": set on sensor nodes
  std::string Type;        // "Type": sensor kind, e.g. "Load"
  std::string ImageURL;    // "ImageURL": the node's icon, e.g. "images_icon/cpu.png"
  std::vector<LHMNode> Children;

  LHMNode() = default;
  LHMNode(LHMNode&&) noexcept = default;
  LHMNode& operator=(LHMNode&&) noexcept = default;
  LHMNode(const LHMNode&) = default;
  LHMNode& operator=(const LHMNode&) = default;
  // Tears the subtree down without recursion, so a deep tree cannot exhaust
  // the stack of the task that drops it.
  ~LHMNode();
};

// Decodes one sensor tree. Keys match without regard to ASCII letter case;
// unknown keys are ignored whatever their value; null leaves a field as it is
// (and empties "Children"); a repeated key takes its last value. An element
// of "Children" that is null or would decode to an empty node (nothing set,
// no child of its own: {}, {"Children":[]}, {"Foo":1}) is left out and costs
// nothing. A known key with a value of the wrong JSON type, invalid JSON,
// trailing data, nesting deeper than kMaxJsonDepth or more than kMaxNodes
// nodes fail the whole document. Every node made counts, also one that a
// repeated "Children" key later replaces. The error text carries no prefix.
//
// Memory: what decoding holds beyond `json` is the tree (at most kMaxNodes
// nodes) and the strings it keeps, each once at its own size; nothing of
// the document is copied or buffered besides.
Result<LHMNode> decodeSensorTree(std::string_view json);

// GPU nodes of the subtree, depth-first pre-order, children in document
// order. A node is a GPU when its HardwareID is set and contains "/gpu-" or
// its lower-cased Text contains "graphics". GPUs inside GPUs are listed too.
// The pointers point into `root`.
std::vector<const LHMNode*> findGPUs(const LHMNode& root);

// Sensor nodes (SensorID and Type both set) of the subtree, the node itself
// first, depth-first pre-order.
std::vector<const LHMNode*> extractSensors(const LHMNode& node);

// The metric name for a sensor, empty when the sensor is not reported.
std::string normalizeMetricName(std::string_view text, std::string_view type);

// The unit for a sensor kind, empty when the kind has none.
std::string getUnit(std::string_view type);

// The reading in a formatted value text such as "37,5 %" or "1,5 GB";
// 0 when the first field is no number or lies out of range. May be NaN or
// infinite when the text says so ("NaN", "Inf").
double parseValue(std::string_view text);

// Reads a whole string the way Go's strconv.ParseFloat(s, 64) does: optional
// sign, decimal or hexadecimal (0x…p…) float with '_' between digits,
// "Inf"/"Infinity"/"NaN" in any case. nullopt on a syntax error and when the
// number overflows a double; an underflow gives zero.
std::optional<double> parseGoFloat(std::string_view s);

// Go's strings.Fields: the fields of `s` between runs of Unicode white space.
std::vector<std::string_view> splitFields(std::string_view s);

// Go's strings.ToLower restricted to what can change an ASCII comparison:
// ASCII capitals and the Kelvin sign (which lower-cases to 'k').
std::string lowerForMatch(std::string_view s);

// The metrics of one collection: every GPU in tree order as device "gpu%d",
// each with its reportable sensors in tree order, all stamped `ts`. Readings
// that do not parse, zeros not written "0,0", and readings that are not
// finite are left out. Fails when the list would exceed kMaxMetrics.
Result<MetricList> buildMetrics(const LHMNode& root, wire::SystemTime ts);

// The hardware kinds the tree reader knows, for the `hardware` setting.
inline constexpr std::array<std::string_view, 6> kHardwareKinds{"gpu",    "cpu",     "mainboard",
                                                                "memory", "storage", "network"};

// The kind of a hardware node, one of kHardwareKinds, or empty. Read from
// its HardwareId where the document has one (/gpu-…, /amdcpu/…, /motherboard,
// /lpc/…, /ram, /memory/…, /nvme/…, /hdd/…, /nic/…); in documents before
// release 0.9.5, which carry none, from its icon (images_icon/cpu.png …).
std::string_view hardwareKind(const LHMNode& node);

// Whether any node of the tree carries a HardwareId (release 0.9.5 on).
bool hasHardwareIds(const LHMNode& root);

// Whether `kinds` asks for more than the default GPU figures: then the
// tree is read by buildHardwareMetrics.
bool hardwareMode(const std::vector<std::string>& kinds);

// The metrics of one collection in hardware mode. Every outermost hardware
// node of a listed kind is a device "<kind><N>", numbered per kind in tree
// order; a hardware node inside it (the board's sensor chip) belongs to it.
// Each of its sensors is its own metric, named "<type> <text>" (type
// lower-cased) made topic-safe by wire::devicePartsFor, so sensors that
// share a label still get distinct topics. Every reading that parses is
// kept, zeros included; "-" and non-finite readings are left out. Units
// as getUnit, plus rpm for fans, bytes for Data, pct for Level, Control and
// Humidity, A for Current, Hz for Frequency.
Result<MetricList> buildHardwareMetrics(const LHMNode& root, const std::vector<std::string>& kinds,
                                        wire::SystemTime ts);

// Whole-request time limits and the body bound of the HTTP side; the
// defaults are the product's. Tests shorten the waits.
struct Limits {
  std::chrono::milliseconds probeTimeout{2000};
  std::chrono::milliseconds fetchTimeout{5000};
  std::size_t maxBodyBytes = 8u << 20;
};

// `kinds`: the `hardware` setting; {"gpu"} keeps the GPU figures.
std::unique_ptr<Provider> newProvider(std::string httpURL, Limits limits,
                                      std::vector<std::string> kinds = {"gpu"});

}  // namespace kavro::providers::lhm
