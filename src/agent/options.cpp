#include "agent/options.h"

namespace kavro::agent {

FlagSet makeFlagSet() {
  FlagSet fs("kavro-metrics");
  fs.text("config", "config.yaml", "config file path");
  fs.text("broker", "", "mqtt broker url");
  fs.text("client-id", "", "mqtt client id");
  fs.text("username", "", "mqtt username");
  fs.text("password", "", "mqtt password");
  fs.text("topic-template", "", "topic template");
  fs.text("status-topic", "", "status topic");
  fs.integer("interval", 0, "interval seconds");
  fs.text("host", "", "host override");
  fs.text("disk-paths", "", "comma separated disk paths");
  fs.boolean("dry-run", false, "print mqtt topics/payloads instead of publishing");
  fs.boolean("dry-run-once", false, "print one collection cycle and exit (implies -dry-run)");
  fs.boolean("disable-local", false, "disable local host metrics");
  fs.boolean("enable-docker", false, "enable docker metrics");
  fs.text("docker-socket", "", "docker socket path");
  fs.integer("docker-interval", 0, "docker interval seconds");
  fs.boolean("enable-process", false, "enable process metrics");
  fs.integer("process-interval", 0, "process interval seconds");
  fs.text("process-names", "", "comma separated process name patterns");
  fs.boolean("process-metrics-cpu", true, "collect process CPU metrics");
  fs.boolean("process-metrics-memory", true, "collect process memory metrics");
  fs.boolean("process-metrics-io", true, "collect process I/O metrics");
  fs.boolean("process-metrics-threads", true, "collect process thread count");
  fs.boolean("process-metrics-fds", true, "collect process FD count");
  fs.boolean("process-metrics-info", true, "collect process info");
  fs.text("enable-logging", "", "enable logging (comma separated: journald,docker)");
  fs.text("logging-files", "", "comma separated file patterns to monitor");
  fs.text("logging-sink-url", "", "logging sink http url");
  fs.text("logging-api-key", "", "logging api key (bearer token)");
  fs.text("vector-bin", "", "path to vector binary");
  fs.text("vector-data-dir", "", "directory for vector data and binary");
  fs.boolean("print-vector-config", false, "print generated vector config and exit");
  return fs;
}

void applyOptions(const FlagSet& fs, config::Config& cfg) {
  auto text = [&](const char* name, std::string& field) {
    if (const auto& v = fs.textValue(name); !v.empty()) field = v;
  };
  auto integer = [&](const char* name, int64_t& field) {
    if (int64_t v = fs.intValue(name); v > 0) field = v;
  };
  auto list = [&](const char* name, std::vector<std::string>& field) {
    if (const auto& v = fs.textValue(name); !v.empty()) field = config::splitCSV(v);
  };
  text("broker", cfg.BrokerURL);
  text("client-id", cfg.ClientID);
  text("username", cfg.Username);
  text("password", cfg.Password);
  text("topic-template", cfg.TopicTemplate);
  text("status-topic", cfg.StatusTopic);
  integer("interval", cfg.IntervalSeconds);
  text("host", cfg.Host);
  list("disk-paths", cfg.DiskPaths);
  if (fs.boolValue("dry-run")) cfg.DryRun = true;
  if (fs.boolValue("dry-run-once")) cfg.DryRun = true;
  if (fs.boolValue("disable-local")) cfg.EnableLocal = false;
  if (fs.boolValue("enable-docker")) cfg.EnableDocker = true;
  text("docker-socket", cfg.DockerSocket);
  integer("docker-interval", cfg.DockerInterval);
  if (fs.boolValue("enable-process")) cfg.EnableProcess = true;
  integer("process-interval", cfg.ProcessInterval);
  list("process-names", cfg.ProcessNames);
  if (!fs.boolValue("process-metrics-cpu")) cfg.ProcessMetrics.CPU = false;
  if (!fs.boolValue("process-metrics-memory")) cfg.ProcessMetrics.Memory = false;
  if (!fs.boolValue("process-metrics-io")) cfg.ProcessMetrics.IO = false;
  if (!fs.boolValue("process-metrics-threads")) cfg.ProcessMetrics.Threads = false;
  if (!fs.boolValue("process-metrics-fds")) cfg.ProcessMetrics.FDs = false;
  if (!fs.boolValue("process-metrics-info")) cfg.ProcessMetrics.Info = false;
  text("enable-logging", cfg.EnableLogging);
  list("logging-files", cfg.LoggingFiles);
  text("logging-sink-url", cfg.LoggingSinkURL);
  text("logging-api-key", cfg.LoggingAPIKey);
  text("vector-bin", cfg.VectorBin);
  text("vector-data-dir", cfg.VectorDataDir);
}

const char* defaultDiskPath() {
#ifdef _WIN32
  return "C:\\";
#else
  return "/";
#endif
}

Status applyDerived(config::Config& cfg, Result<std::string> (*hostname)()) {
  if (cfg.Host.empty()) {
    auto h = hostname();
    if (!h) return fail(h.error());
    cfg.Host = *h;
  }
  if (cfg.ClientID.empty()) cfg.ClientID = "kavro-metrics-" + cfg.Host;
  if (cfg.DiskPaths.empty()) cfg.DiskPaths = {defaultDiskPath()};
  return {};
}

}  // namespace kavro::agent
