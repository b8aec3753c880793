// The process provider: figures for every process whose name matches one of
// the configured patterns, each metric under its own full topic
// metrics/process/<host>/<name>_<pid>/<metric>.
//
// State kept between calls (interval schedule, error back-off, info cache)
// lives in the object; Collect() must not run concurrently with itself,
// which the collection loop guarantees. Collect() never throws; the only
// error it returns is "failed to list PIDs: ..." when the process list
// cannot be read, after which scans back off for 1, 2, 4 ... 60 seconds.
#pragma once

#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/config.h"
#include "host/host_stats.h"
#include "providers/provider.h"
#include "wire/json_writer.h"
#include "wire/metric.h"

namespace kavro::providers {

// One reading of the clocks: the wall clock stamps metrics and dates
// processes; the monotonic clock schedules scans, so a step of the system
// clock neither stalls nor hurries them.
struct ClockReading {
  wire::SystemTime wall;
  std::chrono::steady_clock::time_point mono;
};
using ProcessClock = std::function<ClockReading()>;
ClockReading systemClockReading();

// The JSON payload of a process's "$info" message, members in this order.
struct ProcessInfo final : wire::Payload {
  int32_t PID = 0;
  std::string Name;
  std::string Exe;
  std::string Cmdline;
  std::string Status;   // always empty
  std::string Created;  // RFC 3339 UTC to whole seconds, or empty
  ::kavro::Status writeJson(wire::JsonWriter& w) const override;
};

// "2024-03-01T08:15:30Z" for a positive creation time in ms since the epoch;
// "" for 0, negative, or a time beyond the year 9999.
std::string formatCreated(int64_t createdMs);

class ProcessProvider final : public Provider {
 public:
  ProcessProvider(const config::Config& cfg, host::HostStats& hs,
                  ProcessClock clock = systemClockReading);

  std::string_view Name() const override { return "process"; }
  Result<MetricList> Collect(Context& ctx) override;
  // The topics of every process that a scan no longer found.
  std::vector<std::string> takeRetiredTopics() override { return std::exchange(retired_, {}); }

  // True when any pattern finds a match anywhere in the name.
  bool matchesPattern(std::string_view name) const;
  // The name with "/" as "-" and blanks as "_", then "/" and the pid. Bytes
  // that are not UTF-8 become U+FFFD and control characters and
  // non-characters become "_", because an MQTT broker drops the connection
  // of a client that puts those into a topic.
  static std::string buildDeviceName(std::string_view name, int32_t pid);

  // Read-only views of the schedule and cache, for tests and diagnostics.
  std::chrono::steady_clock::duration interval() const { return interval_; }
  std::chrono::steady_clock::duration backoff() const { return backoff_; }
  std::optional<std::chrono::steady_clock::time_point> nextAllowed() const { return nextAllowed_; }
  const std::unordered_map<std::string, std::string>& infoCache() const { return infoCache_; }

 private:
  bool shouldSkip(const ClockReading& now) const;
  void onError(const ClockReading& now);
  void retireGone(const std::unordered_set<std::string>& seen, const MetricList& out);
  void collectProcess(Context& ctx, host::Process& proc, const std::string& name,
                      const std::string& device, const ClockReading& now, MetricList& out);
  void collectInfo(host::Process& proc, const std::string& name, const std::string& device,
                   const ClockReading& now, MetricList& out);
  void add(MetricList& out, const std::string& device, std::string_view name, double value,
           std::string_view unit, const ClockReading& now) const;

  std::string host_;
  std::chrono::steady_clock::duration interval_{};
  std::optional<std::chrono::steady_clock::time_point> nextAllowed_;
  std::chrono::steady_clock::duration backoff_{};
  std::vector<std::unique_ptr<RE2>> processPatterns_;
  config::ProcessMetricFlags metricsConfig_;
  std::unordered_map<std::string, std::string> infoCache_;
  // Per device, the topics it has published; a device missing from a
  // completed scan has exited, and its topics move to retired_.
  std::unordered_map<std::string, std::unordered_set<std::string>> topicsOf_;
  std::vector<std::string> retired_;
  host::HostStats& hs_;
  ProcessClock clock_;
};

}  // namespace kavro::providers
