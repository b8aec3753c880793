#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <optional>
#include <string>
#include <string_view>

#include "host/proc_file.h"
#include "platform/self_memory.h"

namespace kavro::platform {

namespace {

// The kB figure of the line "key: <n> kB" in a /proc text, summed over every
// line with that key; nullopt when no line has it.
std::optional<uint64_t> kbField(std::string_view text, std::string_view key) {
  std::optional<uint64_t> sum;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string value(line.substr(key.size() + 1));
    char* stop = nullptr;
    unsigned long long kb = std::strtoull(value.c_str(), &stop, 10);
    if (stop == value.c_str()) continue;
    sum = sum.value_or(0) + kb * 1024;
  }
  return sum;
}

}  // namespace

Result<SelfMemory> selfMemory() {
  constexpr size_t kLimit = 64 * 1024;
  auto status = host::readProcFile("/proc/self/status", kLimit);
  if (!status) return fail(status.error());
  auto rollup = host::readProcFile("/proc/self/smaps_rollup", kLimit);
  if (!rollup) return fail(rollup.error());
  auto rss = kbField(status->text, "VmRSS");
  auto hwm = kbField(status->text, "VmHWM");
  auto clean = kbField(rollup->text, "Private_Clean");
  auto dirty = kbField(rollup->text, "Private_Dirty");
  if (!rss || !hwm || !clean || !dirty) return fail("no memory figures in /proc/self");
  return SelfMemory{*clean + *dirty, *rss, *hwm};
}

Result<SelfUsage> selfUsage() {
  // statm's second field is VmRSS in pages; one short line, not status's forty.
  auto statm = host::readProcFile("/proc/self/statm", 4096);
  if (!statm) return fail(statm.error());
  const char* p = statm->text.c_str();
  char* stop = nullptr;
  std::strtoull(p, &stop, 10);
  const char* second = stop;
  const unsigned long long pages = std::strtoull(second, &stop, 10);
  if (stop == second) return fail("no resident size in /proc/self/statm");
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return fail("getrusage failed");
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  const long page = ::sysconf(_SC_PAGESIZE);
  return SelfUsage{pages * static_cast<uint64_t>(page > 0 ? page : 4096),
                   seconds(ru.ru_utime) + seconds(ru.ru_stime)};
}

void releaseFreeMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace kavro::platform
