// The pure half of the Linux hardware-sensor reader: the files of one hwmon
// chip (/sys/class/hwmon/hwmonN) in, its readings out. Nothing here touches
// the file system, so tests and the fuzzer drive it with strings.
//
// Units are the kernel's documented ones (Documentation/hwmon/sysfs-interface):
// temp*_input millidegrees Celsius, fan*_input rpm, in*_input millivolts,
// power*_input microwatts. Readings come out in °C, rpm, V and W.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_stats.h"

namespace kavro::host::hwmon {

// One chip from its files (file name -> content). Files other than `name`,
// <kind><N>_input and <kind><N>_label are ignored; an input that is no
// integer (a sensor that reports an error reads as such) is left out, and a
// label is trimmed and cut at 64 bytes. A chip without a name file gets
// "hwmon".
// Readings come by type, then channel number; the kind is chipKind's.
SensorChip parseChip(const std::map<std::string, std::string>& files);

// The hardware kind a chip stands for: "cpu" for the processor's own
// sensors (coretemp, k10temp, zenpower, cpu_thermal), "storage" for drives
// (nvme, drivetemp), "gpu" for graphics drivers (amdgpu, radeon, nouveau,
// i915), "memory" for DIMM sensors (jc42, spd5118), "network" for
// interfaces' PHYs, and "mainboard" for everything else (Super I/O chips,
// ACPI zones).
std::string_view chipKind(std::string_view chipName);

}  // namespace kavro::host::hwmon
