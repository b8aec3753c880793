#include "config/settings.h"

namespace kavro::config {

namespace {

Setting text(std::string_view yaml, std::string_view env, std::string_view opt,
             std::string_view help, std::string& (*field)(Config&)) {
  Setting s{yaml, env, opt, SettingKind::kText, help};
  s.text = field;
  return s;
}
Setting list(std::string_view yaml, std::string_view env, std::string_view opt,
             std::string_view help, std::vector<std::string>& (*field)(Config&)) {
  Setting s{yaml, env, opt, SettingKind::kList, help};
  s.list = field;
  return s;
}
Setting integer(std::string_view yaml, std::string_view opt, std::string_view help,
                int64_t& (*field)(Config&)) {
  Setting s{yaml, "", opt, SettingKind::kInteger, help};
  s.integer = field;
  return s;
}
// A flag whose option sets the field to `whenMoved` when given away from
// `optionDefault`.
Setting flag(std::string_view yaml, std::string_view opt, std::string_view help,
             bool& (*field)(Config&), bool optionDefault = false, bool whenMoved = true) {
  Setting s{yaml, "", opt, SettingKind::kFlag, help};
  s.flag = field;
  s.flagDefault = optionDefault;
  s.whenMoved = whenMoved;
  return s;
}

#define FIELD(T, f) [](Config& c) -> T& { return c.f; }
#define TEXT(f) FIELD(std::string, f)
#define LIST(f) FIELD(std::vector<std::string>, f)
#define INT(f) FIELD(int64_t, f)
#define FLAG(f) FIELD(bool, f)

// Rows in the order of the configuration reference; -h sorts by option.
std::vector<Setting> makeSettings() {
  Setting config{"", "", "config", SettingKind::kText, "config file path"};
  config.textDefault = "config.yaml";
  Setting selfMetrics = flag("self_metrics", "self-metrics",
                             "publish the agent's own figures (memory, CPU time, backlog, drops, "
                             "reconnects, cycle time) as device agent every cycle",
                             FLAG(SelfMetrics));
  selfMetrics.envVar = "KAVRO_SELF_METRICS";
  Setting broker =
      text("broker_url", "KAVRO_BROKER_URL", "broker", "mqtt broker url", TEXT(BrokerURL));
  broker.textAcceptsList = true;
  return {
      config,
      broker,
      text("client_id", "KAVRO_CLIENT_ID", "client-id", "mqtt client id", TEXT(ClientID)),
      text("username", "KAVRO_USERNAME", "username", "mqtt username", TEXT(Username)),
      text("password", "KAVRO_PASSWORD", "password", "mqtt password", TEXT(Password)),
      text("topic_template", "KAVRO_TOPIC_TEMPLATE", "topic-template", "topic template",
           TEXT(TopicTemplate)),
      text("status_topic", "KAVRO_STATUS_TOPIC", "status-topic", "status topic", TEXT(StatusTopic)),
      integer("interval_seconds", "interval", "interval seconds", INT(IntervalSeconds)),
      text("host", "KAVRO_HOST", "host", "host override", TEXT(Host)),
      list("disk_paths", "", "disk-paths", "comma separated disk paths", LIST(DiskPaths)),
      flag("dry_run", "dry-run", "print mqtt topics/payloads instead of publishing", FLAG(DryRun)),
      flag("", "dry-run-once", "print one collection cycle and exit (implies -dry-run)",
           FLAG(DryRun)),
      flag("enable_local", "disable-local", "disable local host metrics", FLAG(EnableLocal), false,
           false),
      flag("enable_docker", "enable-docker", "enable docker metrics", FLAG(EnableDocker)),
      text("docker_socket", "", "docker-socket", "docker socket path", TEXT(DockerSocket)),
      integer("docker_interval_seconds", "docker-interval", "docker interval seconds",
              INT(DockerInterval)),
      flag("enable_process", "enable-process", "enable process metrics", FLAG(EnableProcess)),
      integer("process_interval_seconds", "process-interval", "process interval seconds",
              INT(ProcessInterval)),
      list("process_names", "", "process-names", "comma separated process name patterns",
           LIST(ProcessNames)),
      flag("process_metrics.cpu", "process-metrics-cpu", "collect process CPU metrics",
           FLAG(ProcessMetrics.CPU), true, false),
      flag("process_metrics.memory", "process-metrics-memory", "collect process memory metrics",
           FLAG(ProcessMetrics.Memory), true, false),
      flag("process_metrics.io", "process-metrics-io", "collect process I/O metrics",
           FLAG(ProcessMetrics.IO), true, false),
      flag("process_metrics.threads", "process-metrics-threads", "collect process thread count",
           FLAG(ProcessMetrics.Threads), true, false),
      flag("process_metrics.fds", "process-metrics-fds", "collect process FD count",
           FLAG(ProcessMetrics.FDs), true, false),
      flag("process_metrics.info", "process-metrics-info", "collect process info",
           FLAG(ProcessMetrics.Info), true, false),
      text("enable_logging", "KAVRO_ENABLE_LOGGING", "enable-logging",
           "enable logging (comma separated: journald,docker)", TEXT(EnableLogging)),
      list("logging_files", "KAVRO_LOGGING_FILES", "logging-files",
           "comma separated file patterns to monitor", LIST(LoggingFiles)),
      text("logging_sink_url", "KAVRO_LOGGING_SINK_URL", "logging-sink-url",
           "logging sink http url", TEXT(LoggingSinkURL)),
      text("logging_api_key", "KAVRO_LOGGING_API_KEY", "logging-api-key",
           "logging api key (bearer token)", TEXT(LoggingAPIKey)),
      text("vector_bin", "KAVRO_VECTOR_BIN", "vector-bin", "path to vector binary",
           TEXT(VectorBin)),
      text("vector_data_dir", "KAVRO_VECTOR_DATA_DIR", "vector-data-dir",
           "directory for vector data and binary", TEXT(VectorDataDir)),
      flag("", "print-vector-config", "print generated vector config and exit", nullptr),
      flag("", "check-config",
           "check the configuration, try the broker once, print the findings and exit (1 on "
           "any problem)",
           nullptr),
      text("tls_ca_file", "KAVRO_TLS_CA_FILE", "tls-ca-file",
           "PEM file of CA certificates that verify the broker (instead of the system's roots)",
           TEXT(TLSCAFile)),
      text("tls_cert_file", "KAVRO_TLS_CERT_FILE", "tls-cert-file",
           "PEM client certificate (chain) for brokers that require one", TEXT(TLSCertFile)),
      text("tls_key_file", "KAVRO_TLS_KEY_FILE", "tls-key-file",
           "PEM private key of the client certificate", TEXT(TLSKeyFile)),
      flag("tls_insecure_skip_verify", "tls-insecure-skip-verify",
           "accept any broker certificate and host name (insecure)", FLAG(TLSInsecureSkipVerify)),
      text("mqtt_version", "KAVRO_MQTT_VERSION", "mqtt-version",
           "MQTT version to speak first: 3.1.1 or 5 (a broker that refuses 5 is spoken to in "
           "3.1.1, then 3.1)",
           TEXT(MqttVersion)),
      integer("message_expiry_seconds", "message-expiry-seconds",
              "seconds after its measurement a figure is no longer sent (0: no limit; MQTT 5 "
              "also tells the broker)",
              INT(MessageExpirySeconds)),
      text("log_file", "KAVRO_LOG_FILE", "log-file",
           "log file path, rotated at 10 MiB keeping 3 old files (empty: standard error)",
           TEXT(LogFile)),
      flag("ha_discovery", "ha-discovery",
           "announce every metric to Home Assistant (MQTT discovery)", FLAG(HADiscovery)),
      text("ha_discovery_prefix", "KAVRO_HA_DISCOVERY_PREFIX", "ha-discovery-prefix",
           "Home Assistant discovery topic prefix (homeassistant when unset)",
           TEXT(HADiscoveryPrefix)),
      integer("self_report_seconds", "self-report",
              "log the agent's own memory (private bytes, working set) once, this many seconds "
              "after the start (0: never)",
              INT(SelfReportSeconds)),
      list("per_device", "KAVRO_PER_DEVICE", "per-device",
           "per-device figures besides the totals (comma separated: cpu,disk,diskio,net)",
           LIST(PerDevice)),
      list("hardware", "KAVRO_HARDWARE", "hardware",
           "hardware sensors to read (comma separated: gpu,cpu,mainboard,memory,storage,network)",
           LIST(Hardware)),
      text("offline_store_dir", "KAVRO_OFFLINE_STORE_DIR", "offline-store-dir",
           "directory of the durable store of unsent messages (empty: memory only)",
           TEXT(OfflineStoreDir)),
      integer("offline_store_max_mb", "offline-store-max-mb",
              "bound on the durable store's files in MiB, oldest dropped first",
              INT(OfflineStoreMaxMB)),
      selfMetrics,
#ifdef _WIN32
      Setting{"", "", "service", SettingKind::kText,
              "windows service: install (with the other options given), uninstall, run, or update (the "
              "installer's: -config and -broker, when empty, keep the last install's)"},
#endif
  };
}

#undef FIELD
#undef TEXT
#undef LIST
#undef INT
#undef FLAG

const std::vector<Setting>& table() {
  static const std::vector<Setting> t = makeSettings();
  return t;
}

}  // namespace

std::span<const Setting> settings() { return table(); }

const Setting* settingForYamlKey(std::string_view key) {
  if (key.empty()) return nullptr;
  for (const auto& s : table()) {
    if (s.yamlKey == key) return &s;
  }
  return nullptr;
}

}  // namespace kavro::config
