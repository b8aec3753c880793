// The metric catalogue: every figure the host providers can publish, with
// what Home Assistant needs to show it. The providers build their metrics
// from these rows and the discovery announcer reads the same rows, so a
// figure is added in one place. Hardware sensors (LibreHardwareMonitor,
// hwmon) have free names; their rows are per sensor kind, keyed by unit.
//
// Pure data and pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::wire {

// Home Assistant's view of a unit: unit_of_measurement, device_class and
// state_class; empty members are left out of the document.
struct SensorClass {
  std::string_view unit;
  std::string_view deviceClass;
  std::string_view stateClass;
  bool operator==(const SensorClass&) const = default;
};

struct Figure {
  std::string_view provider;  // the provider that publishes it
  std::string_view device;    // the device of the total ("net")
  std::string_view name;
  std::string_view unit;  // on the wire
  bool counter;           // cumulative: only grows until a reset
  SensorClass ha;
  // Also published per device (the `per_device` kind: cpu, disk, diskio,
  // net); empty when the figure has no per-device form.
  std::string_view perDevice;
  // The agent's own figures (device "agent", source "agent"): announced as
  // diagnostic entities, and only when self_metrics is on.
  bool agent = false;
};

// The source tag of the agent's own figures.
inline constexpr std::string_view kAgentSource = "agent";

namespace fig {
// Indexes into catalogue(), in publication order.
enum : size_t {
  kCpuUsage,
  kMemUsed, kMemTotal, kMemUsage,
  kSwapUsed, kSwapTotal, kSwapUsage,
  kDiskUsed, kDiskTotal, kDiskUsage,
  kDiskioReadBytes, kDiskioWriteBytes, kDiskioReadOps, kDiskioWriteOps,
  kDiskioReadTimeMs, kDiskioWriteTimeMs, kDiskioIoTimeMs,
  kNetBytesIn, kNetBytesOut, kNetPacketsIn, kNetPacketsOut,
  kNetErrorsIn, kNetErrorsOut, kNetDropsIn, kNetDropsOut,
  kSystemLoad1, kSystemLoad5, kSystemLoad15, kSystemUptime, kSystemBootTime,
  kSystemProcesses,
  kAgentRss, kAgentCpuSeconds, kAgentStoreMessages, kAgentStoreBytes,
  kAgentDroppedMessages, kAgentReconnects, kAgentPublishFailures, kAgentCycleSeconds,
  kCount
};
}  // namespace fig

std::span<const Figure> catalogue();
inline const Figure& figure(size_t index) { return catalogue()[index]; }

// The catalogue row of a host metric: `device` is either a total's device
// ("net") or a per-device one ("net_eth0"). Null when there is none.
const Figure* findFigure(std::string_view device, std::string_view name);

// The `per_device` kinds, in catalogue order.
inline constexpr std::array<std::string_view, 4> kPerDeviceKinds{"cpu", "disk", "diskio", "net"};

// The device of one per-device metric: "<kind>_<part>".
std::string perDeviceDevice(std::string_view kind, std::string_view part);

// Eight hex digits of a hash of `s` that is the same on every run and
// platform: what keeps ids and device parts apart once characters are lost.
std::string stableHashHex(std::string_view s);

// Topic-safe device parts for a set of raw device names, in the same order.
// A part is the raw name with white space trimmed, "/", blank, "+" and "#"
// replaced by "_" as in every topic level, and control characters and bytes
// that are not UTF-8 replaced by "_" as well. When two raw names would share
// a part, each of them whose part lost characters gets "-" and an 8-digit
// hash of its raw name appended; a raw name given more than once is numbered
// "-2", "-3" … from its second occurrence. So no two entries ever share a
// topic, and a part depends only on its own name and the names it collides
// with.
std::vector<std::string> devicePartsFor(std::span<const std::string> raw);

// Home Assistant's view of a wire unit: for the units of hardware sensors and
// processes, which have no catalogue row of their own.
SensorClass sensorClassFor(std::string_view unit, bool counter);

}  // namespace kavro::wire
