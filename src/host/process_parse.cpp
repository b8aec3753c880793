/*
 * Turns procfs text into values by scanning views of the caller's buffer, and builds the process
 * figures from those values. One helper cuts blank-separated tokens, another finds a line by its
 * key and hands over the first token after it, and a strict conversion makes that token a number
 * or nullopt. The functions share no state, so the caller chooses which file to read and passes
 * its text in. Name recovery and the time and share arithmetic at the end work on inputs already
 * parsed.
 */
#include "host/process_parse.h"

#include <charconv>
#include <limits>

namespace kavro::host {
namespace {

// Next blank-separated token of `s` starting at `pos`; empty at the end.
std::string_view nextToken(std::string_view s, size_t& pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n')) ++pos;
  size_t start = pos;
  while (pos < s.size() && s[pos] != ' ' && s[pos] != '\t' && s[pos] != '\n') ++pos;
  return s.substr(start, pos - start);
}

// The whole token must be a number: "12kB" stops at the "k" and gives nullopt, as does a value
// that does not fit T.
template <class T>
std::optional<T> toNumber(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The value of the line "<key><sep> value [unit]" in a key/value file.
std::optional<std::string_view> lineValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // The separator check stops a key from matching a longer one that begins the same way, and the
    // size check makes line[key.size()] a valid index. For "rchar: 123" the key ends at 5, the
    // search resumes at 6 and the token is "123".
    if (line.size() > key.size() && line.starts_with(key) &&
        (line[key.size()] == ':' || line[key.size()] == ' ')) {
      size_t p = key.size() + 1;
      return nextToken(line, p);
    }
    // A last line without a newline has end == text.size(), so this steps past the end and the
    // loop stops.
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<uint64_t> kbLine(std::string_view text, std::string_view key) {
  auto v = lineValue(text, key);
  if (!v) return std::nullopt;
  auto kb = toNumber<uint64_t>(*v);
  // Tested before multiplying, since an unsigned product would wrap silently. "VmRSS: 1234 kB"
  // gives 1263616; the unit itself is not checked.
  if (!kb || *kb > std::numeric_limits<uint64_t>::max() / 1024) return std::nullopt;
  return *kb * 1024;
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A name longer than any file name cannot be an executable's; refusing it
// also keeps a forged first argument from blowing up topics.
constexpr size_t kNameMax = 255;

bool extends(std::string_view candidate, std::string_view comm) {
  return candidate.size() > comm.size() && candidate.size() <= kNameMax &&
         candidate.starts_with(comm);
}

}  // namespace

std::optional<PidStat> parsePidStat(std::string_view text) {
  // The command name may itself hold blanks and parentheses, so it runs
  // from the first "(" to the last ")".
  size_t open = text.find('(');
  // Searching from the end keeps a name such as "a) b" whole in "12 (a) b) S ...".
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  PidStat st;
  st.comm.assign(text.substr(open + 1, close - open - 1));
  // Fields after the name, counted from 3 ("state") as in proc(5).
  std::string_view rest = text.substr(close + 1);
  size_t pos = 0;
  std::string_view f[20];
  // Field n of proc(5) lands in f[n - 3]: utime (14) in f[11], stime (15) in f[12], num_threads
  // (20) in f[17], starttime (22) in f[19]. Text that ends before field 22 is rejected.
  for (auto& tok : f) {
    tok = nextToken(rest, pos);
    if (tok.empty()) return std::nullopt;
  }
  if (f[0].size() != 1) return std::nullopt;
  st.state = f[0][0];
  auto utime = toNumber<uint64_t>(f[11]);
  auto stime = toNumber<uint64_t>(f[12]);
  auto threads = toNumber<int64_t>(f[17]);
  auto start = toNumber<uint64_t>(f[19]);
  if (!utime || !stime || !threads || !start) return std::nullopt;
  st.utimeTicks = *utime;
  st.stimeTicks = *stime;
  st.numThreads = *threads;
  st.startTicks = *start;
  return st;
}

PidStatusMemory parsePidStatusMemory(std::string_view text) {
  return PidStatusMemory{kbLine(text, "VmRSS"), kbLine(text, "VmSize")};
}

std::optional<ProcessIO> parsePidIO(std::string_view text) {
  auto get = [&](std::string_view key) -> std::optional<uint64_t> {
    auto v = lineValue(text, key);
    return v ? toNumber<uint64_t>(*v) : std::nullopt;
  };
  auto r = get("rchar"), w = get("wchar"), rc = get("syscr"), wc = get("syscw");
  if (!r || !w || !rc || !wc) return std::nullopt;
  return ProcessIO{*r, *w, *rc, *wc};
}

std::optional<uint64_t> parseBootTime(std::string_view procStat) {
  auto v = lineValue(procStat, "btime");
  return v ? toNumber<uint64_t>(*v) : std::nullopt;
}

std::optional<uint64_t> parseMemTotalBytes(std::string_view meminfo) {
  return kbLine(meminfo, "MemTotal");
}

std::optional<double> parseUptimeSeconds(std::string_view text) {
  size_t pos = 0;
  auto v = toNumber<double>(nextToken(text, pos));
  // The negated comparison also rejects NaN, which from_chars accepts as a double.
  if (!v || !(*v >= 0)) return std::nullopt;
  return v;
}

// "a\0b\0\0" becomes "a b". The trailing NULs go first, or they would turn into trailing blanks.
std::string cmdlineText(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  std::string out(raw);
  for (char& c : out) {
    if (c == '\0') c = ' ';
  }
  return out;
}

std::string fullProcessName(std::string_view comm, std::string_view exePath,
                            std::string_view rawCmdline) {
  if (comm.size() != kCommMaxLen) return std::string(comm);
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends this marker to the link target once the executable is unlinked. Left in place,
  // it would end up in the name, because the marked base name still starts with comm.
  if (exePath.ends_with(kDeleted)) exePath.remove_suffix(kDeleted.size());
  // For comm "systemd-journal", exactly 15 characters, the path
  // "/usr/lib/systemd/systemd-journald" yields "systemd-journald". An empty path has an empty base
  // name, which extends() refuses, so the first argument is tried next.
  if (std::string_view exeBase = baseName(exePath); extends(exeBase, comm)) {
    return std::string(exeBase);
  }
  std::string_view arg0 = rawCmdline.substr(0, rawCmdline.find('\0'));
  if (std::string_view argBase = baseName(arg0); extends(argBase, comm)) {
    return std::string(argBase);
  }
  return std::string(comm);
}

int64_t creationTimeMs(uint64_t bootTimeSec, uint64_t startTicks, long clockTicksPerSec) {
  // sysconf reports failure as -1; stopping here also avoids dividing by zero below.
  if (clockTicksPerSec <= 0) return 0;
  // Split to keep startTicks * 1000 from overflowing on absurd input.
  uint64_t tps = static_cast<uint64_t>(clockTicksPerSec);
  // With boot at 1000 s and 250 ticks at 100 per second: 1000000 + 2 * 1000 + 50 * 1000 / 100 =
  // 1002500 ms.
  uint64_t ms = bootTimeSec * 1000 + (startTicks / tps) * 1000 + (startTicks % tps) * 1000 / tps;
  return ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0
                                                                         : static_cast<int64_t>(ms);
}

double lifetimeCpuPercent(uint64_t utimeTicks, uint64_t stimeTicks, long clockTicksPerSec,
                          double secondsAlive) {
  if (!(secondsAlive > 0) || clockTicksPerSec <= 0) return 0;
  // Each count is converted before the addition, so the sum cannot wrap. Several busy threads can
  // push the result past 100: 300 CPU seconds in 100 s alive give 300.
  double busy = (static_cast<double>(utimeTicks) + static_cast<double>(stimeTicks)) /
                static_cast<double>(clockTicksPerSec);
  return 100 * busy / secondsAlive;
}

// The total must not be zero; the Linux memoryPercent() turns a zero total into an error before
// calling this.
float memorySharePercent(uint64_t rssBytes, uint64_t totalBytes) {
  return 100 * static_cast<float>(rssBytes) / static_cast<float>(totalBytes);
}

}  // namespace kavro::host
