// Pure parsers for the /proc text files the Linux HostStats reads.
//
// Each takes the whole file content and returns its figures or an error that
// names the file and what was wrong; none of them touches the file system,
// so they are tested on strings and small fixture files. Garbled input gives
// an error, never a crash or a guessed figure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "host/host_stats.h"

namespace kavro::host::proc {

// The aggregate "cpu" line of /proc/stat, in clock ticks. guest and
// guest_nice are already counted inside user and nice by the kernel, so
// they are kept for completeness but never added again.
struct CpuTimes {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
  uint64_t irq = 0, softirq = 0, steal = 0, guest = 0, guestNice = 0;

  // Every time kind once: user nice system idle iowait irq softirq steal.
  double all() const;
  // Time the CPUs were not running anything: idle + iowait.
  double idleAll() const;
  double busy() const { return all() - idleAll(); }
};

Result<CpuTimes> parseProcStat(std::string_view text);

struct PerCpuTimes {
  uint32_t index = 0;  // N of the "cpuN" line
  CpuTimes times;
};
// The "cpuN" lines of /proc/stat, in file order (offline CPUs have none).
Result<std::vector<PerCpuTimes>> parseProcStatPerCpu(std::string_view text);

// The figures of /proc/meminfo this agent uses, in bytes.
struct MemInfo {
  std::optional<uint64_t> memTotal, memAvailable, swapTotal, swapFree;
};

// Fails only when the text is not meminfo-shaped at all; absent keys stay
// empty and the callers below decide.
Result<MemInfo> parseMeminfo(std::string_view text);
Result<VirtualMemory> virtualMemoryFrom(const MemInfo& m);
Result<SwapMemory> swapMemoryFrom(const MemInfo& m);

// Every row of /proc/diskstats (partitions and virtual devices included):
// bytes = sectors * 512 (the kernel's fixed sector unit), times in ms.
Result<std::vector<DiskIOCounters>> parseDiskstats(std::string_view text);

// Devices that are not disks of their own: loop, ram, zram, device-mapper
// and md arrays (they would count their member disks' traffic again), plus
// optical and floppy drives, which are removable (only fixed disks count).
bool isVirtualDiskName(std::string_view name);

// Partition naming of the common drivers (sda1, vda2, xvda1, hda3, nvme0n1p1,
// mmcblk0p1). Used only when /sys/block cannot be consulted.
bool looksLikePartition(std::string_view name);

// /proc/net/dev summed over every interface listed, loopback included.
// Packet counts are all packets: Linux keeps no unicast-only counter.
Result<NetIOCounters> parseNetDev(std::string_view text);
// The same rows one per interface, in file order; `loopback` is left false
// (the file does not say; the caller asks sysfs).
Result<std::vector<NetInterfaceCounters>> parseNetDevPerInterface(std::string_view text);
void addCounters(NetIOCounters& sum, const NetIOCounters& c);

Result<LoadAvg> parseLoadavg(std::string_view text);

// Seconds since boot from /proc/uptime (the first field), as given.
Result<double> parseUptime(std::string_view text);

// A /proc directory entry that names a process: decimal digits only, no
// leading zero, within int32. Anything else (self, sys, 0012) is nullopt.
std::optional<int32_t> parsePid(std::string_view name);

}  // namespace kavro::host::proc
