#include "host/process_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "host/proc_file.h"
#include "host/process_parse.h"

namespace kavro::host {
namespace {

// A command line longer than this is cut; the kernel allows far more
// (ARG_MAX), but nobody reads megabytes of arguments from a metric.
constexpr size_t kMaxCmdlineBytes = 1 << 20;
// Enough of the command line for a first argument of a full path.
constexpr size_t kMaxArg0Bytes = 8192;
// The small files (stat, status, io, meminfo, uptime) stay well below this.
constexpr size_t kMaxSmallFileBytes = 64 * 1024;
// /proc/stat grows with the CPU count; btime sits after the per-CPU lines.
constexpr size_t kMaxProcStatBytes = 4 * 1024 * 1024;

// Up to `limit` bytes; longer files are cut there.
Result<std::string> readFile(const std::string& path, size_t limit) {
  auto f = readProcFile(path, limit);
  if (!f) return fail(f.error());
  return std::move(f->text);
}

long clockTicksPerSec() {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks;
}

// The boot time never changes while the system runs, and /proc/stat is
// costly on machines with many CPUs, so it is read once per proc root.
Result<uint64_t> bootTimeSec(const std::string& procRoot) {
  static std::mutex mu;
  static std::map<std::string, uint64_t> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(procRoot); it != cache.end()) return it->second;
  }
  std::string path = procRoot + "/stat";
  auto text = readFile(path, kMaxProcStatBytes);
  if (!text) return fail(text.error());
  auto btime = parseBootTime(*text);
  if (!btime) return fail(fmt::format("no btime in {}", path));
  std::lock_guard lock(mu);
  cache.emplace(procRoot, *btime);
  return *btime;
}

class LinuxProcess final : public Process {
 public:
  LinuxProcess(std::string procRoot, std::string dir, int32_t pid, PidStat stat)
      : procRoot_(std::move(procRoot)), dir_(std::move(dir)), pid_(pid), stat_(std::move(stat)) {}

  int32_t pid() const override { return pid_; }

  Result<std::string> name() override {
    if (!name_) {
      if (stat_.comm.size() != kCommMaxLen) {
        name_ = stat_.comm;
      } else {
        // Only a name cut by the kernel costs further reads, and the first
        // argument only when the executable does not carry the name on.
        auto exePath = exe();
        name_ = fullProcessName(stat_.comm, exePath ? *exePath : std::string_view(), {});
        if (*name_ == stat_.comm) {
          auto raw = readFile(dir_ + "/cmdline", kMaxArg0Bytes);
          // A first argument cut by the read limit is no name at all.
          if (raw && (raw->size() < kMaxArg0Bytes || raw->find('\0') != std::string::npos)) {
            name_ = fullProcessName(stat_.comm, {}, *raw);
          }
        }
      }
    }
    return *name_;
  }

  Result<std::string> exe() override {
    if (!exe_) exe_ = readExe();
    return *exe_;
  }

  Result<std::string> cmdline() override {
    auto raw = readFile(dir_ + "/cmdline", kMaxCmdlineBytes);
    if (!raw) {
      if (raw.error().code() == EACCES || raw.error().code() == EPERM) return std::string();
      return fail(raw.error());
    }
    return cmdlineText(*raw);
  }

  Result<int64_t> createTimeMs() override {
    auto btime = bootTimeSec(procRoot_);
    if (!btime) return fail(btime.error());
    return creationTimeMs(*btime, stat_.startTicks, clockTicksPerSec());
  }

  // Seconds alive come from the boot clock, as in ps and top: the boot time
  // is only known to the whole second, which would skew young processes.
  Result<double> cpuPercent(Context&) override {
    std::string path = procRoot_ + "/uptime";
    auto text = readFile(path, kMaxSmallFileBytes);
    if (!text) return fail(text.error());
    auto uptime = parseUptimeSeconds(*text);
    if (!uptime) return fail(fmt::format("cannot parse {}", path));
    long tps = clockTicksPerSec();
    if (tps <= 0) return fail("clock ticks per second unknown");
    double alive = *uptime - static_cast<double>(stat_.startTicks) / static_cast<double>(tps);
    return lifetimeCpuPercent(stat_.utimeTicks, stat_.stimeTicks, tps, alive);
  }

  Result<ProcessMemory> memoryInfo() override {
    if (!memory_) memory_ = readMemory();
    return *memory_;
  }

  Result<float> memoryPercent() override {
    auto mem = memoryInfo();
    if (!mem) return fail(mem.error());
    std::string path = procRoot_ + "/meminfo";
    auto text = readFile(path, kMaxSmallFileBytes);
    if (!text) return fail(text.error());
    auto total = parseMemTotalBytes(*text);
    // A zero total would publish a non-finite share, which the wire refuses.
    if (!total || *total == 0) return fail(fmt::format("no MemTotal in {}", path));
    return memorySharePercent(mem->rss, *total);
  }

  Result<ProcessIO> ioCounters() override {
    std::string path = dir_ + "/io";
    auto text = readFile(path, kMaxSmallFileBytes);
    if (!text) return fail(text.error());
    auto io = parsePidIO(*text);
    if (!io) return fail(fmt::format("cannot parse {}", path));
    return *io;
  }

  Result<int32_t> numThreads() override {
    if (stat_.numThreads < 0 || stat_.numThreads > INT32_MAX) {
      return fail(fmt::format("bad thread count in {}/stat", dir_));
    }
    return static_cast<int32_t>(stat_.numThreads);
  }

  Result<int32_t> numFDs() override {
    std::string path = dir_ + "/fd";
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return fail(procOsError("open", path, errno));
    int64_t n = 0;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
  }

 private:
  Result<std::string> readExe() {
    std::string path = dir_ + "/exe";
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(procOsError("readlink", path, errno));
    if (static_cast<size_t>(n) >= target.size()) return fail("executable path too long: " + path);
    target.resize(static_cast<size_t>(n));
    return target;
  }

  Result<ProcessMemory> readMemory() {
    std::string path = dir_ + "/status";
    auto text = readFile(path, kMaxSmallFileBytes);
    if (!text) return fail(text.error());
    PidStatusMemory m = parsePidStatusMemory(*text);
    // Kernel threads and zombies have no address space: no figures.
    if (!m.rssBytes || !m.vmsBytes) return fail(fmt::format("no memory figures in {}", path));
    return ProcessMemory{*m.rssBytes, *m.vmsBytes};
  }

  std::string procRoot_;
  std::string dir_;
  int32_t pid_;
  PidStat stat_;
  std::optional<std::string> name_;
  std::optional<Result<std::string>> exe_;
  std::optional<Result<ProcessMemory>> memory_;
};

}  // namespace

Result<std::unique_ptr<Process>> openLinuxProcess(const std::string& procRoot, int32_t pid) {
  if (pid < 0) return fail(fmt::format("invalid process identifier {}", pid), EINVAL);
  std::string dir = fmt::format("{}/{}", procRoot, pid);
  // One read of stat per scan: it proves the process exists and carries the
  // name, the start tick, the CPU times and the thread count.
  auto text = readFile(dir + "/stat", kMaxSmallFileBytes);
  if (!text) return fail(text.error());
  auto stat = parsePidStat(*text);
  if (!stat) return fail(fmt::format("cannot parse {}/stat", dir), EINVAL);
  return std::make_unique<LinuxProcess>(procRoot, std::move(dir), pid, std::move(*stat));
}

}  // namespace kavro::host
