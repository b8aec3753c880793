// The Linux HostStats, reading /proc and /sys under configurable roots so
// that tests can point it at fixture trees.
//
// Figures are the closest real Linux ones, never made up:
//   cpu busy share   /proc/stat aggregate line (idle = idle + iowait)
//   memory           MemTotal - MemAvailable; usage = used / total * 100
//                    (Linux has no memory-load figure of its own)
//   swap             SwapTotal / SwapFree
//   volume usage     statvfs f_blocks, f_bfree times f_frsize
//   disk counters    /proc/diskstats, whole disks that exist in
//                    <sysRoot>/block, leaving out loop, ram, zram, dm-*, md*,
//                    nbd*, sr* and fd*; bytes = sectors * 512
//   network          /proc/net/dev, every interface, all packets
//   load             /proc/loadavg (the kernel's own averages; no sampler)
//   uptime           /proc/uptime, whole seconds truncated
//   boot time        now - uptime, computed on every call
//   process list     numeric entries of <procRoot>, ascending
//
// swapMemory() right after virtualMemory(), and bootTimeSeconds() right
// after uptimeSeconds() (within 50 ms, once), answer from the same reading
// of meminfo and uptime, the way the providers call them; otherwise every
// query reads its file anew.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "host/host_stats.h"

namespace kavro::host {

// Takes the CPU baseline before returning; a baseline that cannot be read
// stays empty and the first cpuPercent() reports it.
std::unique_ptr<HostStats> newLinuxHostStats(std::string procRoot, std::string sysRoot = "/sys");

}  // namespace kavro::host
