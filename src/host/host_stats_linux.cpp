#include "host/host_stats_linux.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "host/cpu_busy.h"
#include "host/proc_file.h"
#include "host/hwmon_parse.h"
#include "host/proc_parse.h"
#include "host/process_linux.h"
#include "host/process_parse.h"

namespace kavro::host {

namespace {

// /proc files report a size of 0, so they are read until EOF. The cap keeps
// a runaway or hostile file (a fixture, a FUSE mount) from eating memory;
// real /proc/stat stays far below it even on machines with thousands of CPUs.
constexpr size_t kMaxProcFile = 16 << 20;

Result<std::string> readFile(const std::string& path) {
  auto f = readProcFile(path, kMaxProcFile);
  if (!f) return fail(f.error());
  if (f->truncated) return fail("read " + path + ": file too large", EFBIG);
  return std::move(f->text);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A reading handed from one query to its companion query made right after
// it (memory then swap, uptime then boot time), as the providers call them:
// both rows then come from one snapshot, and the file is read once per
// cycle instead of twice. The handover is taken at most once and only while
// fresh, so a reading never serves two cycles; failed reads are not kept.
template <class T>
class HandedReading {
 public:
  static constexpr auto kFresh = std::chrono::milliseconds(50);

  // Reads anew and keeps the reading for the companion query.
  template <class Read>
  Result<T> fresh(Read read) {
    Result<T> r = read();
    std::lock_guard lk(mu_);
    kept_ = r ? std::optional<T>(*r) : std::nullopt;
    at_ = std::chrono::steady_clock::now();
    return r;
  }

  // The kept reading if it is fresh, else a new read.
  template <class Read>
  Result<T> handedOrRead(Read read) {
    {
      std::lock_guard lk(mu_);
      std::optional<T> kept = std::exchange(kept_, std::nullopt);
      if (kept && std::chrono::steady_clock::now() - at_ < kFresh) return *kept;
    }
    return read();
  }

 private:
  std::mutex mu_;
  std::optional<T> kept_;
  std::chrono::steady_clock::time_point at_;
};

// Seconds since boot and the wall-clock time of the same read.
struct UptimeReading {
  double seconds = 0;
  int64_t wallMs = 0;
};

class LinuxHostStats final : public HostStats {
 public:
  LinuxHostStats(std::string procRoot, std::string sysRoot)
      : procRoot_(std::move(procRoot)),
        sysBlock_(sysRoot + "/block"),
        sysNet_(sysRoot + "/class/net"),
        sysHwmon_(std::move(sysRoot) + "/class/hwmon"),
        // Whether sysfs is mounted does not change while the agent runs;
        // asking once saves a system call per cycle.
        haveSysBlock_(exists(sysBlock_)) {
    if (auto text = readFile(procRoot_ + "/stat")) {
      if (auto s = cpuSampleFrom(*text)) (void)baseline_.swap(*s);
      if (auto per = proc::parseProcStatPerCpu(*text)) (void)swapPerCpu(*per);
    }
  }

  Result<std::vector<std::pair<uint32_t, double>>> perCpuPercent() override {
    auto text = readFile(procRoot_ + "/stat");
    if (!text) return fail(text.error());
    auto per = proc::parseProcStatPerCpu(*text);
    if (!per) return fail(per.error());
    return swapPerCpu(*per);
  }

  // Every interface of /proc/net/dev; loopback from the interface's flags in
  // sysfs (IFF_LOOPBACK), or its name "lo" where sysfs cannot tell.
  Result<std::vector<NetInterfaceCounters>> netIOCountersPerInterface() override {
    auto text = readFile(procRoot_ + "/net/dev");
    if (!text) return fail(text.error());
    auto rows = proc::parseNetDevPerInterface(*text);
    if (!rows) return fail(rows.error());
    for (auto& r : *rows) r.loopback = isLoopback(r.name);
    return rows;
  }

  Result<std::vector<double>> cpuPercent() override {
    auto s = cpuSample();
    if (!s) return fail(s.error());
    auto pct = baseline_.swap(*s);
    if (!pct) return fail(pct.error());
    return std::vector<double>{*pct};
  }

  Result<VirtualMemory> virtualMemory() override {
    auto m = meminfo_.fresh([this] { return readMeminfo(); });
    if (!m) return fail(m.error());
    return proc::virtualMemoryFrom(*m);
  }

  Result<SwapMemory> swapMemory() override {
    auto m = meminfo_.handedOrRead([this] { return readMeminfo(); });
    if (!m) return fail(m.error());
    return proc::swapMemoryFrom(*m);
  }

  Result<DiskUsage> diskUsage(const std::string& path) override {
    // The C call would silently stop at the NUL and measure another path.
    if (path.find('\0') != std::string::npos) {
      return fail("statvfs: path contains a NUL byte", EINVAL);
    }
    struct statvfs vfs;
    if (::statvfs(path.c_str(), &vfs) != 0) return fail(procOsError("statvfs", path, errno));
    uint64_t frsize = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    uint64_t blocks = vfs.f_blocks;
    uint64_t bfree = std::min<uint64_t>(vfs.f_bfree, blocks);
    if (frsize != 0 && blocks > UINT64_MAX / frsize) {
      return fail("statvfs " + path + ": size out of range", EOVERFLOW);
    }
    DiskUsage u;
    u.total = blocks * frsize;
    u.free = bfree * frsize;
    u.used = u.total - u.free;
    return u;
  }

  Result<std::vector<DiskIOCounters>> diskIOCounters() override {
    auto text = readFile(procRoot_ + "/diskstats");
    if (!text) return fail(text.error());
    auto rows = proc::parseDiskstats(*text);
    if (!rows) return fail(rows.error());
    std::erase_if(*rows, [&](const DiskIOCounters& d) { return !isWholeDisk(d.name); });
    return rows;
  }

  Result<NetIOCounters> netIOCounters() override {
    auto text = readFile(procRoot_ + "/net/dev");
    if (!text) return fail(text.error());
    return proc::parseNetDev(*text);
  }

  // Every chip under class/hwmon, by number; a chip that cannot be listed
  // is left out. Only the files the parser reads are opened, each capped.
  Result<std::vector<SensorChip>> hardwareSensors() override {
    std::vector<std::pair<uint64_t, std::string>> dirs;
    if (DIR* d = ::opendir(sysHwmon_.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (!n.starts_with("hwmon")) continue;
        uint64_t num = 0;
        auto [p, ec] = std::from_chars(n.data() + 5, n.data() + n.size(), num);
        if (ec != std::errc() || p != n.data() + n.size() || n.size() == 5) continue;
        dirs.emplace_back(num, std::string(n));
      }
      ::closedir(d);
    } else if (errno != ENOENT) {
      return fail(procOsError("opendir", sysHwmon_, errno));
    }
    std::sort(dirs.begin(), dirs.end());
    if (dirs.size() > kMaxHwmonChips) dirs.resize(kMaxHwmonChips);
    std::vector<SensorChip> out;
    for (const auto& [num, name] : dirs) {
      if (auto files = readHwmonChip(sysHwmon_ + "/" + name)) {
        out.push_back(hwmon::parseChip(*files));
      }
    }
    return out;
  }

  Result<LoadAvg> loadAvg() override {
    auto text = readFile(procRoot_ + "/loadavg");
    if (!text) return fail(text.error());
    return proc::parseLoadavg(*text);
  }

  Result<uint64_t> uptimeSeconds() override {
    auto up = uptime_.fresh([this] { return readUptime(); });
    if (!up) return fail(up.error());
    return static_cast<uint64_t>(up->seconds);
  }

  // Now minus uptime, "now" being the moment uptime was read.
  Result<uint64_t> bootTimeSeconds() override {
    auto up = uptime_.handedOrRead([this] { return readUptime(); });
    if (!up) return fail(up.error());
    auto upMs = static_cast<int64_t>(std::floor(up->seconds * 1000));
    if (upMs > up->wallMs) return fail("boot time: uptime exceeds the current time");
    return static_cast<uint64_t>((up->wallMs - upMs) / 1000);
  }

  Result<std::vector<int32_t>> pids() override {
    DIR* dir = ::opendir(procRoot_.c_str());
    if (dir == nullptr) return fail(procOsError("opendir", procRoot_, errno));
    std::vector<int32_t> out;
    out.reserve(512);
    while (const dirent* e = ::readdir(dir)) {
      if (auto pid = proc::parsePid(e->d_name)) out.push_back(*pid);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
  }

  Result<std::unique_ptr<Process>> openProcess(int32_t pid) override {
    return openLinuxProcess(procRoot_, pid);
  }

  // The kernel's short name costs a fraction of the stat line, which the
  // kernel assembles from the memory map, the signals and the scheduler. A
  // name the kernel cut at its limit is not the process's name: then the
  // process is opened as usual.
  std::optional<std::string> quickProcessName(int32_t pid) override {
    auto f = readProcFile(fmt::format("{}/{}/comm", procRoot_, pid), 64);
    if (!f) return std::nullopt;
    std::string& comm = f->text;
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm.empty() || comm.size() >= kCommMaxLen) return std::nullopt;
    return std::move(comm);
  }

 private:
  Result<CpuSample> cpuSample() {
    auto text = readFile(procRoot_ + "/stat");
    if (!text) return fail(text.error());
    return cpuSampleFrom(*text);
  }

  static Result<CpuSample> cpuSampleFrom(std::string_view text) {
    auto t = proc::parseProcStat(text);
    if (!t) return fail(t.error());
    return CpuSample{t->all(), t->busy()};
  }

  // Shares against the previous per-CPU samples; a CPU seen for the first
  // time (just brought online) has no share yet.
  std::vector<std::pair<uint32_t, double>> swapPerCpu(const std::vector<proc::PerCpuTimes>& per) {
    std::vector<std::pair<uint32_t, double>> out;
    out.reserve(per.size());
    std::lock_guard lk(perCpuMu_);
    std::map<uint32_t, CpuSample> next;
    for (const auto& p : per) {
      const CpuSample cur{p.times.all(), p.times.busy()};
      if (auto it = perCpuLast_.find(p.index); it != perCpuLast_.end()) {
        out.emplace_back(p.index, busyShare(it->second, cur));
      }
      next[p.index] = cur;
    }
    perCpuLast_ = std::move(next);
    return out;
  }

  static constexpr size_t kMaxHwmonChips = 256;
  static constexpr size_t kMaxHwmonFiles = 1024;

  static bool hwmonFileWanted(std::string_view n) {
    if (n == "name") return true;
    if (!n.ends_with("_input") && !n.ends_with("_label")) return false;
    return n.starts_with("temp") || n.starts_with("fan") || n.starts_with("in") ||
           n.starts_with("power");
  }

  static std::optional<std::map<std::string, std::string>> readHwmonChip(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      if (hwmonFileWanted(e->d_name) && names.size() < kMaxHwmonFiles) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::map<std::string, std::string> files;
    for (const auto& n : names) {
      // A sensor that fails reports an error on read; it is simply absent.
      if (auto f = readProcFile(dir + "/" + n, 256)) files.emplace(n, std::move(f->text));
    }
    return files;
  }

  // Asked once per interface name: whether a name is loopback does not
  // change while it exists, and this keeps sysfs out of every cycle.
  bool isLoopback(const std::string& name) {
    std::lock_guard lk(loopbackMu_);
    auto it = loopback_.find(name);
    if (it != loopback_.end()) return it->second;
    if (loopback_.size() > 4096) loopback_.clear();  // interfaces come and go
    return loopback_[name] = readLoopback(name);
  }

  bool readLoopback(const std::string& name) const {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      return false;
    }
    auto flags = readProcFile(sysNet_ + "/" + name + "/flags", 64);
    if (!flags) return name == "lo";
    std::string_view t = flags->text;
    if (t.starts_with("0x")) t.remove_prefix(2);
    unsigned long v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
    if (ec != std::errc() || p == t.data()) return name == "lo";
    return (v & 0x8) != 0;  // IFF_LOOPBACK
  }

  Result<proc::MemInfo> readMeminfo() {
    auto text = readFile(procRoot_ + "/meminfo");
    if (!text) return fail(text.error());
    return proc::parseMeminfo(*text);
  }

  // Fractional seconds, finite and not negative (the parser guarantees it).
  Result<UptimeReading> readUptime() {
    auto text = readFile(procRoot_ + "/uptime");
    if (!text) return fail(text.error());
    using namespace std::chrono;
    int64_t wallMs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    auto up = proc::parseUptime(*text);
    if (!up) return fail(up.error());
    if (*up >= 9.2e15) return fail("parse uptime: seconds out of range");
    return UptimeReading{*up, wallMs};
  }

  // /sys/block lists exactly the whole disks, so it beats any naming rule;
  // the rule serves only where sysfs is not mounted.
  bool isWholeDisk(const std::string& name) const {
    if (proc::isVirtualDiskName(name)) return false;
    if (!haveSysBlock_) return !proc::looksLikePartition(name);
    // Names with a slash (cciss/c0d0) appear with '!' in sysfs. A name that
    // would leave the directory is not a disk.
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
      return false;
    }
    std::string entry = name;
    std::replace(entry.begin(), entry.end(), '/', '!');
    return exists(sysBlock_ + "/" + entry);
  }

  const std::string procRoot_;
  const std::string sysBlock_;
  const std::string sysNet_;
  const std::string sysHwmon_;
  const bool haveSysBlock_;
  std::mutex perCpuMu_;
  std::mutex loopbackMu_;
  std::map<std::string, bool> loopback_;
  std::map<uint32_t, CpuSample> perCpuLast_;
  CpuBaseline baseline_;
  HandedReading<proc::MemInfo> meminfo_;
  HandedReading<UptimeReading> uptime_;
};

}  // namespace

std::unique_ptr<HostStats> newLinuxHostStats(std::string procRoot, std::string sysRoot) {
  return std::make_unique<LinuxHostStats>(std::move(procRoot), std::move(sysRoot));
}

HostStats& systemHostStats() {
  // Never destroyed: providers may still be running on other threads while
  // the process exits.
  static HostStats* const stats = newLinuxHostStats("/proc").release();
  return *stats;
}

}  // namespace kavro::host
