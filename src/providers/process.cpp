#include "providers/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "providers/process_provider.h"
#include "wire/topic.h"
#include "wire/utf8.h"

namespace kavro::providers {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr std::string_view kSource = "process";
constexpr steady_clock::duration kMaxBackoff = seconds(60);
// Longer intervals are as good as "never again" and would overflow the clock.
constexpr int64_t kMaxIntervalSeconds = int64_t{100} * 365 * 24 * 3600;
// 9999-12-31T23:59:59.999Z, the last instant RFC 3339 can write.
constexpr int64_t kMaxCreatedMs = 253402300799999;

std::unique_ptr<RE2> compilePattern(const std::string& entry) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(entry, opts);
  if (re->ok()) return re;
  // An entry that is no valid expression (notepad++.exe) matches exactly
  // itself. Latin-1 makes every byte a literal, so even an entry that is not
  // UTF-8 compiles and compares byte for byte.
  RE2::Options literal;
  literal.set_log_errors(false);
  literal.set_encoding(RE2::Options::EncodingLatin1);
  return std::make_unique<RE2>("^" + RE2::QuoteMeta(entry) + "$", literal);
}

bool unsafeInTopic(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0xFDD0 && cp <= 0xFDEF) ||
         (cp & 0xFFFE) == 0xFFFE;
}

}  // namespace

ClockReading systemClockReading() {
  return ClockReading{std::chrono::system_clock::now(), steady_clock::now()};
}

Status ProcessInfo::writeJson(wire::JsonWriter& w) const {
  w.beginObject();
  w.integer("pid", PID);
  w.string("name", Name);
  w.string("exe", Exe);
  w.string("cmdline", Cmdline);
  w.string("status", Status);
  w.string("created", Created);
  w.endObject();
  return {};
}

std::string formatCreated(int64_t createdMs) {
  if (createdMs <= 0 || createdMs > kMaxCreatedMs) return "";
  using namespace std::chrono;
  sys_seconds t{seconds(createdMs / 1000)};
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

ProcessProvider::ProcessProvider(const config::Config& cfg, host::HostStats& hs, ProcessClock clock)
    : host_(cfg.Host), metricsConfig_(cfg.ProcessMetrics), hs_(hs), clock_(std::move(clock)) {
  if (cfg.ProcessInterval >= 1) {
    interval_ = seconds(std::min(cfg.ProcessInterval, kMaxIntervalSeconds));
  }
  processPatterns_.reserve(cfg.ProcessNames.size());
  for (const auto& entry : cfg.ProcessNames) processPatterns_.push_back(compilePattern(entry));
}

bool ProcessProvider::matchesPattern(std::string_view name) const {
  return std::any_of(processPatterns_.begin(), processPatterns_.end(),
                     [&](const auto& re) {
                       // RE2 takes its own view type (re2::StringPiece before
                       // 2023, absl::string_view since, which Debian's abseil
                       // keeps apart from std::string_view); both are built
                       // from a pointer and a length.
                       return RE2::PartialMatch({name.data(), name.size()}, *re);
                     });
}

std::string ProcessProvider::buildDeviceName(std::string_view name, int32_t pid) {
  std::string out;
  out.reserve(name.size() + 12);
  for (size_t i = 0; i < name.size();) {
    char32_t cp;
    size_t len = wire::decodeUtf8(name, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
    if (cp == '/') {
      out += '-';
    } else if (cp == ' ' || unsafeInTopic(cp)) {
      out += '_';
    } else {
      out.append(name.substr(i, len));
    }
    i += len;
  }
  fmt::format_to(std::back_inserter(out), "/{}", pid);
  return out;
}

bool ProcessProvider::shouldSkip(const ClockReading& now) const {
  return nextAllowed_ && now.mono < *nextAllowed_;
}

void ProcessProvider::onError(const ClockReading& now) {
  backoff_ =
      backoff_ <= steady_clock::duration::zero() ? seconds(1) : std::min(backoff_ * 2, kMaxBackoff);
  nextAllowed_ = now.mono + backoff_;
}

void ProcessProvider::add(MetricList& out, const std::string& device, std::string_view name,
                          double value, std::string_view unit, const ClockReading& now) const {
  Metric m;
  m.Device = device;
  m.Name = std::string(name);
  m.Value = value;
  m.Unit = std::string(unit);
  m.Source = std::string(kSource);
  m.Timestamp = now.wall;
  m.Topic = wire::BuildTopic({"metrics", "process", host_, device, name});
  out.push_back(std::move(m));
}

Result<MetricList> ProcessProvider::Collect(Context& ctx) {
  const ClockReading now = clock_();
  if (shouldSkip(now)) return MetricList{};

  hs_.beginProcessScan();
  auto pids = hs_.pids();
  if (!pids) {
    onError(now);
    return failWrap("failed to list PIDs: ", pids.error());
  }
  if (!std::is_sorted(pids->begin(), pids->end())) std::sort(pids->begin(), pids->end());

  MetricList out;
  std::unordered_set<std::string> seen;
  for (int32_t pid : *pids) {
    if (auto quick = hs_.quickProcessName(pid); quick && !matchesPattern(*quick)) continue;
    auto proc = hs_.openProcess(pid);
    if (!proc || !*proc) continue;  // gone since the listing
    auto name = (*proc)->name();
    if (!name || !matchesPattern(*name)) continue;
    std::string device = buildDeviceName(*name, pid);
    seen.insert(device);
    collectProcess(ctx, **proc, *name, device, now, out);
  }

  std::erase_if(infoCache_, [&](const auto& kv) { return !seen.contains(kv.first); });
  retireGone(seen, out);
  backoff_ = steady_clock::duration::zero();
  nextAllowed_ = now.mono + interval_;
  return out;
}

void ProcessProvider::retireGone(const std::unordered_set<std::string>& seen,
                                 const MetricList& out) {
  for (const auto& m : out) topicsOf_[m.Device].insert(m.Topic);
  for (auto it = topicsOf_.begin(); it != topicsOf_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    retired_.insert(retired_.end(), it->second.begin(), it->second.end());
    it = topicsOf_.erase(it);
  }
}

void ProcessProvider::collectProcess(Context& ctx, host::Process& proc, const std::string& name,
                                     const std::string& device, const ClockReading& now,
                                     MetricList& out) {
  const auto& flags = metricsConfig_;
  if (flags.Info) collectInfo(proc, name, device, now, out);
  if (flags.CPU) {
    if (auto cpu = proc.cpuPercent(ctx)) add(out, device, "cpu_percent", *cpu, "pct", now);
  }
  if (flags.Memory) {
    if (auto mem = proc.memoryInfo()) {
      add(out, device, "mem_rss_bytes", static_cast<double>(mem->rss), "bytes", now);
      add(out, device, "mem_vms_bytes", static_cast<double>(mem->vms), "bytes", now);
    }
    if (auto pct = proc.memoryPercent()) {
      add(out, device, "mem_percent", static_cast<double>(*pct), "pct", now);
    }
  }
  if (flags.IO) {
    if (auto io = proc.ioCounters()) {
      add(out, device, "io_read_bytes", static_cast<double>(io->readBytes), "bytes", now);
      add(out, device, "io_write_bytes", static_cast<double>(io->writeBytes), "bytes", now);
      add(out, device, "io_read_count", static_cast<double>(io->readCount), "count", now);
      add(out, device, "io_write_count", static_cast<double>(io->writeCount), "count", now);
    }
  }
  if (flags.Threads) {
    if (auto n = proc.numThreads()) add(out, device, "threads", *n, "count", now);
  }
  if (flags.FDs) {
    // Where the OS has no such figure the query fails and the row stays out.
    if (auto n = proc.numFDs()) add(out, device, "fds", *n, "count", now);
  }
  // collectUptime: no flag; needs a creation time of at least 1 ms.
  if (auto created = proc.createTimeMs(); created && *created >= 1) {
    double nowSec = std::chrono::duration<double>(now.wall.time_since_epoch()).count();
    add(out, device, "uptime_seconds", nowSec - static_cast<double>(*created) / 1000, "seconds",
        now);
  }
}

void ProcessProvider::collectInfo(host::Process& proc, const std::string& name,
                                  const std::string& device, const ClockReading& now,
                                  MetricList& out) {
  auto info = std::make_shared<ProcessInfo>();
  info->PID = proc.pid();
  info->Name = name;
  if (auto exe = proc.exe()) info->Exe = std::move(*exe);
  if (auto created = proc.createTimeMs()) info->Created = formatCreated(*created);
  std::string fingerprint =
      fmt::format("{}|{}|{}|{}", info->PID, info->Name, info->Exe, info->Created);
  auto it = infoCache_.find(device);
  if (it != infoCache_.end() && it->second == fingerprint) return;
  // Stored when produced, not when published: a failed publication is not
  // repeated on the next scan.
  infoCache_.insert_or_assign(device, std::move(fingerprint));
  if (auto cmd = proc.cmdline()) info->Cmdline = std::move(*cmd);
  add(out, device, "$info", 0, "", now);
  out.back().Payload = std::move(info);
}

std::unique_ptr<Provider> newProcessProvider(const config::Config& cfg, host::HostStats& hs) {
  return std::make_unique<ProcessProvider>(cfg, hs);
}

}  // namespace kavro::providers
