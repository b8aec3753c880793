#include "host/proc_parse.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>

namespace kavro::host::proc {

namespace {

constexpr uint64_t kSectorBytes = 512;  // /proc/diskstats counts 512-byte units on every device

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Splits off the next whitespace-separated token; empty when none is left.
std::string_view nextToken(std::string_view& rest) {
  size_t i = 0;
  while (i < rest.size() && isSpace(rest[i])) ++i;
  size_t j = i;
  while (j < rest.size() && !isSpace(rest[j])) ++j;
  std::string_view tok = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return tok;
}

std::string_view nextLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return line;
}

bool isBlank(std::string_view s) {
  for (char c : s) {
    if (!isSpace(c)) return false;
  }
  return true;
}

std::optional<uint64_t> toU64(std::string_view tok) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (ec != std::errc() || p != tok.data() + tok.size() || tok.empty()) return std::nullopt;
  return v;
}

// Non-negative finite decimal; from_chars ignores the locale, unlike strtod.
std::optional<double> toDouble(std::string_view tok) {
  double v = 0;
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || p != tok.data() + tok.size() || tok.empty()) return std::nullopt;
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

std::optional<uint64_t> mulChecked(uint64_t a, uint64_t b) {
  if (b != 0 && a > std::numeric_limits<uint64_t>::max() / b) return std::nullopt;
  return a * b;
}

std::unexpected<Error> bad(std::string_view file, std::string_view what) {
  return fail("parse " + std::string(file) + ": " + std::string(what));
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

double CpuTimes::all() const {
  return static_cast<double>(user) + static_cast<double>(nice) + static_cast<double>(system) +
         static_cast<double>(idle) + static_cast<double>(iowait) + static_cast<double>(irq) +
         static_cast<double>(softirq) + static_cast<double>(steal);
}

double CpuTimes::idleAll() const { return static_cast<double>(idle) + static_cast<double>(iowait); }

namespace {

// The numbers after a "cpu" or "cpuN" label.
Result<CpuTimes> cpuTimesOf(std::string_view rest) {
  // Kernels before 2.6 give four kinds, later ones up to ten; absent ones stay 0.
  CpuTimes t;
  uint64_t* fields[] = {&t.user, &t.nice,    &t.system, &t.idle,  &t.iowait,
                        &t.irq,  &t.softirq, &t.steal,  &t.guest, &t.guestNice};
  size_t n = 0;
  for (std::string_view tok = nextToken(rest); !tok.empty(); tok = nextToken(rest)) {
    if (n == std::size(fields)) break;  // newer kernels may add kinds; they are not ours
    auto v = toU64(tok);
    if (!v) return bad("stat", "bad number in cpu line");
    *fields[n++] = *v;
  }
  if (n < 4) return bad("stat", "cpu line too short");
  return t;
}

}  // namespace

Result<CpuTimes> parseProcStat(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    std::string_view rest = line;
    if (nextToken(rest) != "cpu") continue;
    return cpuTimesOf(rest);
  }
  return bad("stat", "no cpu line");
}

Result<std::vector<PerCpuTimes>> parseProcStatPerCpu(std::string_view text) {
  std::vector<PerCpuTimes> out;
  while (!text.empty()) {
    std::string_view rest = nextLine(text);
    std::string_view label = nextToken(rest);
    // An offline CPU has no line, so the numbers can have gaps.
    if (label.size() <= 3 || !startsWith(label, "cpu") || !allDigits(label.substr(3))) continue;
    auto index = toU64(label.substr(3));
    if (!index || *index > 1u << 20) return bad("stat", "bad cpu number");
    auto t = cpuTimesOf(rest);
    if (!t) return fail(t.error());
    out.push_back({static_cast<uint32_t>(*index), *t});
  }
  return out;
}

Result<MemInfo> parseMeminfo(std::string_view text) {
  MemInfo m;
  bool any = false;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    if (isBlank(line)) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad("meminfo", "line without key");
    any = true;
    std::string_view key = line.substr(0, colon);
    std::optional<uint64_t>* slot = key == "MemTotal"       ? &m.memTotal
                                    : key == "MemAvailable" ? &m.memAvailable
                                    : key == "SwapTotal"    ? &m.swapTotal
                                    : key == "SwapFree"     ? &m.swapFree
                                                            : nullptr;
    if (slot == nullptr) continue;
    std::string_view rest = line.substr(colon + 1);
    auto v = toU64(nextToken(rest));
    std::string_view unit = nextToken(rest);
    if (!v || unit != "kB" || !nextToken(rest).empty()) {
      return bad("meminfo", "bad value for " + std::string(key));
    }
    auto bytes = mulChecked(*v, 1024);
    if (!bytes) return bad("meminfo", "value out of range for " + std::string(key));
    *slot = *bytes;
  }
  if (!any) return bad("meminfo", "empty");
  return m;
}

Result<VirtualMemory> virtualMemoryFrom(const MemInfo& m) {
  if (!m.memTotal) return bad("meminfo", "no MemTotal");
  // MemAvailable (kernel 3.14 and later) is the kernel's own estimate; an
  // approximation from MemFree and caches would be a made-up figure.
  if (!m.memAvailable) return bad("meminfo", "no MemAvailable");
  VirtualMemory v;
  v.total = *m.memTotal;
  v.available = *m.memAvailable;
  v.used = v.total > v.available ? v.total - v.available : 0;
  // Linux keeps no memory-load figure of its own; this is the closest one.
  v.usedPercent =
      v.total == 0 ? 0 : static_cast<double>(v.used) / static_cast<double>(v.total) * 100;
  return v;
}

Result<SwapMemory> swapMemoryFrom(const MemInfo& m) {
  if (!m.swapTotal || !m.swapFree) return bad("meminfo", "no SwapTotal/SwapFree");
  SwapMemory s;
  s.total = *m.swapTotal;
  s.used = s.total > *m.swapFree ? s.total - *m.swapFree : 0;
  s.usedPercent =
      s.total == 0 ? 0 : static_cast<double>(s.used) / static_cast<double>(s.total) * 100;
  return s;
}

Result<std::vector<DiskIOCounters>> parseDiskstats(std::string_view text) {
  std::vector<DiskIOCounters> out;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    if (isBlank(line)) continue;
    std::string_view rest = line;
    if (!toU64(nextToken(rest)) || !toU64(nextToken(rest)))
      return bad("diskstats", "bad device number");
    std::string_view name = nextToken(rest);
    // reads, reads merged, sectors read, ms reading, writes, writes merged,
    // sectors written, ms writing, I/Os in flight, ms doing I/O; later
    // kernels append discard and flush figures, which are not ours.
    uint64_t f[10];
    for (uint64_t& x : f) {
      auto v = toU64(nextToken(rest));
      if (!v) return bad("diskstats", "short or bad line for " + std::string(name));
      x = *v;
    }
    auto rb = mulChecked(f[2], kSectorBytes);
    auto wb = mulChecked(f[6], kSectorBytes);
    if (!rb || !wb) return bad("diskstats", "sector count out of range for " + std::string(name));
    DiskIOCounters d;
    d.name = std::string(name);
    d.readCount = f[0];
    d.readBytes = *rb;
    d.readTimeMs = f[3];
    d.writeCount = f[4];
    d.writeBytes = *wb;
    d.writeTimeMs = f[7];
    d.ioTimeMs = f[9];
    out.push_back(std::move(d));
  }
  return out;
}

bool isVirtualDiskName(std::string_view name) {
  for (std::string_view p : {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"}) {
    if (startsWith(name, p)) return true;
  }
  return false;
}

bool looksLikePartition(std::string_view name) {
  auto trailingDigits = [](std::string_view s) {
    size_t n = 0;
    while (n < s.size() && s[s.size() - 1 - n] >= '0' && s[s.size() - 1 - n] <= '9') ++n;
    return n;
  };
  size_t d = trailingDigits(name);
  if (d == 0) return false;
  std::string_view stem = name.substr(0, name.size() - d);
  // nvme0n1p1, mmcblk0p1: the partition number follows a 'p' after a digit.
  if (startsWith(name, "nvme") || startsWith(name, "mmcblk")) {
    return stem.size() >= 2 && stem.back() == 'p' && stem[stem.size() - 2] >= '0' &&
           stem[stem.size() - 2] <= '9';
  }
  // sda1, vdb2, xvda1, hdc3: letters name the disk, digits the partition.
  for (std::string_view p : {"sd", "vd", "xvd", "hd"}) {
    if (startsWith(stem, p) && stem.size() > p.size()) return true;
  }
  return false;
}

Result<std::vector<NetInterfaceCounters>> parseNetDevPerInterface(std::string_view text) {
  std::vector<NetInterfaceCounters> out;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    if (isBlank(line)) continue;
    if (line.find('|') != std::string_view::npos) continue;  // the two header lines
    // The name ends at the last colon; old kernels glue the first number to it.
    size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) return bad("net/dev", "line without interface name");
    std::string_view rest = line.substr(colon + 1);
    uint64_t f[16];
    for (uint64_t& x : f) {
      auto v = toU64(nextToken(rest));
      if (!v) return bad("net/dev", "short or bad line");
      x = *v;
    }
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && isSpace(name.front())) name.remove_prefix(1);
    NetInterfaceCounters n;
    n.name = std::string(name);
    n.counters.bytesRecv = f[0];
    n.counters.packetsRecv = f[1];
    n.counters.errIn = f[2];
    n.counters.dropIn = f[3];
    n.counters.bytesSent = f[8];
    n.counters.packetsSent = f[9];
    n.counters.errOut = f[10];
    n.counters.dropOut = f[11];
    out.push_back(std::move(n));
  }
  return out;
}

void addCounters(NetIOCounters& sum, const NetIOCounters& c) {
  // Counters wrap like the kernel's own; a sum past 2^64 wraps the same way.
  sum.bytesRecv += c.bytesRecv;
  sum.packetsRecv += c.packetsRecv;
  sum.errIn += c.errIn;
  sum.dropIn += c.dropIn;
  sum.bytesSent += c.bytesSent;
  sum.packetsSent += c.packetsSent;
  sum.errOut += c.errOut;
  sum.dropOut += c.dropOut;
}

Result<NetIOCounters> parseNetDev(std::string_view text) {
  auto rows = parseNetDevPerInterface(text);
  if (!rows) return fail(rows.error());
  NetIOCounters sum;
  for (const auto& r : *rows) addCounters(sum, r.counters);
  return sum;
}

Result<LoadAvg> parseLoadavg(std::string_view text) {
  std::string_view rest = text;
  auto a = toDouble(nextToken(rest));
  auto b = toDouble(nextToken(rest));
  auto c = toDouble(nextToken(rest));
  if (!a || !b || !c) return bad("loadavg", "bad averages");
  return LoadAvg{*a, *b, *c};
}

Result<double> parseUptime(std::string_view text) {
  std::string_view rest = text;
  auto up = toDouble(nextToken(rest));
  if (!up) return bad("uptime", "bad seconds");
  return *up;
}

std::optional<int32_t> parsePid(std::string_view name) {
  if (!allDigits(name) || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  auto v = toU64(name);
  if (!v || *v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  return static_cast<int32_t>(*v);
}

}  // namespace kavro::host::proc
