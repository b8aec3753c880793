// The configuration record and its loading layers (defaults, YAML file,
// KAVRO_* environment). The finished record is read-only and copied by value
// into every consumer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kavro::config {

struct ProcessMetricFlags {
  bool CPU = true;
  bool Memory = true;
  bool IO = true;
  bool Threads = true;
  bool FDs = true;
  bool Info = true;
};

struct Config {
  // One address, or several separated by commas (tried in order).
  std::string BrokerURL = "tcp://localhost:1883";
  std::string ClientID;
  std::string Username;
  std::string Password;
  std::string TopicTemplate = "metrics/$host/$device/$metric";
  std::string StatusTopic = "status/$host";
  int64_t IntervalSeconds = 10;
  std::string Host;
  std::vector<std::string> DiskPaths;
  bool DryRun = false;
  bool EnableLocal = true;
  bool EnableDocker = false;
  std::string DockerSocket = "/var/run/docker.sock";
  int64_t DockerInterval = 0;
  bool EnableProcess = false;
  int64_t ProcessInterval = 0;
  std::vector<std::string> ProcessNames;
  ProcessMetricFlags ProcessMetrics;
  std::string EnableLogging;
  std::vector<std::string> LoggingFiles;
  std::string LoggingSinkURL;
  std::string LoggingAPIKey;
  std::string VectorBin;
  std::string VectorDataDir = ".vector";
  // TLS towards the broker: own CA (PEM) instead of the system's roots, a
  // client certificate and its key, or no verification at all.
  std::string TLSCAFile;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  bool TLSInsecureSkipVerify = false;
  std::string LogFile;  // empty: standard error
  // Home Assistant MQTT discovery: off unless asked for.
  bool HADiscovery = false;
  std::string HADiscoveryPrefix = "homeassistant";
  // Seconds after the start at which the agent logs its own memory once; 0: never.
  int64_t SelfReportSeconds = 0;
  // Per-device figures besides the totals: cpu, disk, diskio, net.
  std::vector<std::string> PerDevice;
  // Hardware kinds whose sensors are read (LibreHardwareMonitor, hwmon);
  // gpu alone keeps the GPU figures.
  std::vector<std::string> Hardware = {"gpu"};
  // The durable store of unacknowledged messages: empty keeps them in
  // memory only; the bound is on its files, in MiB (64 when <= 0).
  std::string OfflineStoreDir;
  int64_t OfflineStoreMaxMB = 64;
  // The agent's own figures (device "agent") every cycle: off, so that
  // nothing on the wire changes unless asked for.
  bool SelfMetrics = false;
  // "3.1.1" (3.1 as the fallback) or "5" (3.1.1, then 3.1, as the
  // fallbacks, per broker).
  std::string MqttVersion = "3.1.1";
  // A figure not sent within this many seconds of its measurement is not
  // sent at all (MQTT 5 also tells the broker so); 0: no limit.
  int64_t MessageExpirySeconds = 0;

  // The broker addresses of BrokerURL, in order.
  std::vector<std::string> BrokerURLs() const;
  // 10 s when IntervalSeconds <= 0.
  std::chrono::seconds Interval() const;
  // Zero when ProcessInterval <= 0.
  std::chrono::seconds ProcessIntervalDuration() const;
  std::chrono::seconds DockerIntervalDuration() const;
};

// What decoding noticed besides the values. Keys the settings table does not
// know are ignored, and named here ("unknown key intervall_seconds (did you
// mean interval_seconds?)"), once each, in the file's order. With
// `keepGoing`, a value of the wrong kind does not end decoding either: the
// field keeps its earlier value and the error text is kept in `errors`.
struct DecodeNotes {
  bool keepGoing = false;
  std::vector<std::string> unknownKeys;
  std::vector<std::string> errors;
};

// Defaults, then the file at `path`, then the environment (only when a file
// was read). A missing file or empty path gives the defaults. With `notes`
// and its `keepGoing`, wrong values are collected there and the record is
// still returned; only an unreadable or malformed file fails.
Result<Config> Load(const std::string& path, DecodeNotes* notes = nullptr);
void loadEnv(Config& cfg);
// Decodes a YAML document onto `cfg` by key; the file step of Load.
Status decodeYAML(std::string_view text, Config& cfg, DecodeNotes* notes = nullptr);
// The keys a YAML file may hold at the top level (sections such as
// "process_metrics" included), and those of one section, without its name.
std::vector<std::string> knownKeys(std::string_view section = {});
// A flag's variable: true/false, 1/0, t/f in any case; nothing otherwise
// (the variable is then ignored, like an empty one).
std::optional<bool> parseFlagText(std::string_view s);
// Split at commas, trim white space, keep non-empty pieces.
std::vector<std::string> splitCSV(std::string_view s);

}  // namespace kavro::config
