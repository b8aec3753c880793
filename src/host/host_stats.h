// The OS seam: every figure that comes from the operating system.
//
// One implementation per OS (host_stats_linux.cpp, host_stats_windows.cpp).
// Providers hold a HostStats& and never include OS headers. All methods are
// safe to call from several threads at once; none of them blocks on sampling.
// Errors carry the OS error text and, in code(), errno or GetLastError().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kavro::host {

struct VirtualMemory {
  uint64_t total = 0;
  uint64_t available = 0;
  uint64_t used = 0;       // total - available
  double usedPercent = 0;  // Windows: the memory-load figure (0..100)
};

struct SwapMemory {  // Windows: the commit charge
  uint64_t total = 0;
  uint64_t used = 0;
  double usedPercent = 0;  // used / total * 100, 0 when total is 0
};

struct DiskUsage {
  uint64_t total = 0;
  uint64_t free = 0;  // all free bytes, not those available to the caller
  uint64_t used = 0;  // total - free
};

struct DiskIOCounters {
  std::string name;  // "C:" or "sda"
  uint64_t readBytes = 0;
  uint64_t writeBytes = 0;
  uint64_t readCount = 0;
  uint64_t writeCount = 0;
  uint64_t readTimeMs = 0;
  uint64_t writeTimeMs = 0;
  uint64_t ioTimeMs = 0;
};

struct NetIOCounters {  // summed over all interfaces
  uint64_t bytesRecv = 0;
  uint64_t bytesSent = 0;
  uint64_t packetsRecv = 0;
  uint64_t packetsSent = 0;
  uint64_t errIn = 0;
  uint64_t errOut = 0;
  uint64_t dropIn = 0;
  uint64_t dropOut = 0;
};

struct NetInterfaceCounters {
  std::string name;  // Linux: "eth0"; Windows: the adapter's friendly name
  bool loopback = false;
  NetIOCounters counters;
};

// One hardware sensor (Linux: a hwmon channel).
struct SensorReading {
  std::string type;   // "temperature", "fan", "voltage", "power"
  std::string label;  // the channel's label, else its file stem ("temp1")
  std::string unit;   // "C", "rpm", "V", "W"
  double value = 0;
};

struct SensorChip {
  std::string name;  // the driver's name ("coretemp", "nct6775")
  std::string kind;  // cpu, mainboard, memory, storage, gpu, network
  std::vector<SensorReading> readings;
};

struct LoadAvg {
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
};

struct ProcessMemory {
  uint64_t rss = 0;  // Windows: working set
  uint64_t vms = 0;  // Windows: page-file usage; Linux: VmSize
};

struct ProcessIO {
  uint64_t readBytes = 0;
  uint64_t writeBytes = 0;
  uint64_t readCount = 0;
  uint64_t writeCount = 0;
};

// One process, opened for one scan. Figures read once (name, creation time)
// may be cached inside; the object is not kept across scans.
class Process {
 public:
  virtual ~Process() = default;
  virtual int32_t pid() const = 0;
  virtual Result<std::string> name() = 0;
  virtual Result<std::string> exe() = 0;
  // Empty and no error when the process refuses access.
  virtual Result<std::string> cmdline() = 0;
  // Milliseconds since the Unix epoch.
  virtual Result<int64_t> createTimeMs() = 0;
  // Lifetime share: 100 * (user + system seconds) / seconds since creation.
  virtual Result<double> cpuPercent(Context& ctx) = 0;
  virtual Result<ProcessMemory> memoryInfo() = 0;
  // 100 * rss / total physical memory, computed in 32-bit float.
  virtual Result<float> memoryPercent() = 0;
  virtual Result<ProcessIO> ioCounters() = 0;
  virtual Result<int32_t> numThreads() = 0;
  // Open handles / file descriptors; an error where the OS has no such figure.
  virtual Result<int32_t> numFDs() = 0;
};

class HostStats {
 public:
  virtual ~HostStats() = default;

  // Busy share of all CPUs since the previous call (first element = total).
  virtual Result<std::vector<double>> cpuPercent() = 0;
  virtual Result<VirtualMemory> virtualMemory() = 0;
  virtual Result<SwapMemory> swapMemory() = 0;
  virtual Result<DiskUsage> diskUsage(const std::string& path) = 0;
  // One record per disk (Windows: fixed volume); empty when there are none.
  virtual Result<std::vector<DiskIOCounters>> diskIOCounters() = 0;
  virtual Result<NetIOCounters> netIOCounters() = 0;

  // Per-device figures. Each has its own baseline or reading, apart from
  // the totals above, so asking for them never changes a total. The
  // defaults answer "none" for an OS that cannot tell.
  //
  // Busy share of each logical CPU since the previous call of this method
  // (the first call: since the facility started), as (CPU number, percent).
  virtual Result<std::vector<std::pair<uint32_t, double>>> perCpuPercent() {
    return std::vector<std::pair<uint32_t, double>>{};
  }
  // The counters of every interface the totals count, loopback marked.
  virtual Result<std::vector<NetInterfaceCounters>> netIOCountersPerInterface() {
    return std::vector<NetInterfaceCounters>{};
  }
  // The fixed volumes' root paths ("C:\"); empty where volumes have no
  // such list (Linux: the configured paths are the volumes).
  virtual Result<std::vector<std::string>> fixedVolumes() { return std::vector<std::string>{}; }
  // Hardware sensor chips in a stable order (Linux: /sys/class/hwmon by
  // number); empty where the OS offers none.
  virtual Result<std::vector<SensorChip>> hardwareSensors() {
    return std::vector<SensorChip>{};
  }
  // The first call starts the load sampler where the OS needs one.
  virtual Result<LoadAvg> loadAvg() = 0;
  virtual Result<uint64_t> uptimeSeconds() = 0;
  virtual Result<uint64_t> bootTimeSeconds() = 0;
  // Ascending.
  virtual Result<std::vector<int32_t>> pids() = 0;

  // Called by the process provider at the start of each scan so that
  // implementations may take one system snapshot per scan.
  virtual void beginProcessScan() {}
  // Error when the process does not exist (any more).
  virtual Result<std::unique_ptr<Process>> openProcess(int32_t pid) = 0;
  // The name openProcess(pid) would give, when it can be had for less than
  // opening the process; nothing otherwise (or when the process is gone).
  // A scan for a few names skips the rest of the system without opening it.
  virtual std::optional<std::string> quickProcessName(int32_t) { return std::nullopt; }
};

// The process-wide facility of this OS. Its start-up work (CPU baseline and
// the rest) runs on the first call; main() calls it before anything else.
HostStats& systemHostStats();

}  // namespace kavro::host
