// Pure parsers for the per-process files of Linux procfs. They take the file
// text and never touch the file system, so the reading code in
// process_linux.cpp stays small and these stay testable on fixture strings.
// Every parser tolerates truncated or garbled text: it returns nullopt (or
// leaves a field unset) instead of guessing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/host_stats.h"

namespace kavro::host {

// Longest command name the kernel keeps (TASK_COMM_LEN - 1).
inline constexpr size_t kCommMaxLen = 15;

// The fields of /proc/<pid>/stat this agent uses.
struct PidStat {
  std::string comm;  // between the first "(" and the last ")"
  char state = '?';
  uint64_t utimeTicks = 0;
  uint64_t stimeTicks = 0;
  int64_t numThreads = 0;
  uint64_t startTicks = 0;  // clock ticks after boot
};

std::optional<PidStat> parsePidStat(std::string_view text);

// VmRSS and VmSize of /proc/<pid>/status, in bytes; absent for kernel threads
// and zombies.
struct PidStatusMemory {
  std::optional<uint64_t> rssBytes;
  std::optional<uint64_t> vmsBytes;
};
PidStatusMemory parsePidStatusMemory(std::string_view text);

// rchar, wchar, syscr, syscw of /proc/<pid>/io; nullopt unless all four exist.
std::optional<ProcessIO> parsePidIO(std::string_view text);

// "btime" of /proc/stat: boot time in seconds since the epoch.
std::optional<uint64_t> parseBootTime(std::string_view procStat);
// "MemTotal" of /proc/meminfo, in bytes.
std::optional<uint64_t> parseMemTotalBytes(std::string_view meminfo);
// First figure of /proc/uptime, in seconds.
std::optional<double> parseUptimeSeconds(std::string_view text);

// The command line as one text: NULs between arguments become blanks,
// trailing NULs are dropped.
std::string cmdlineText(std::string_view raw);

// The process name: the command name, or, when the kernel cut it at
// kCommMaxLen characters, the longer base name of the executable (first
// choice) or of the first argument, provided that one starts with the command
// name. `exePath` is the link target of /proc/<pid>/exe ("" when unreadable).
std::string fullProcessName(std::string_view comm, std::string_view exePath,
                            std::string_view rawCmdline);

// Creation time in ms since the epoch from the boot time and the start tick.
int64_t creationTimeMs(uint64_t bootTimeSec, uint64_t startTicks, long clockTicksPerSec);

// 100 * (user + system seconds) / seconds alive; 0 when not alive > 0 s.
double lifetimeCpuPercent(uint64_t utimeTicks, uint64_t stimeTicks, long clockTicksPerSec,
                          double secondsAlive);

// 100 * rss / total, each as 32-bit float and computed in 32-bit float.
float memorySharePercent(uint64_t rssBytes, uint64_t totalBytes);

}  // namespace kavro::host
