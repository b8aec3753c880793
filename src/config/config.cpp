#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kavro::config {

std::chrono::seconds Config::Interval() const {
  return IntervalSeconds > 0 ? std::chrono::seconds(IntervalSeconds) : std::chrono::seconds(10);
}
std::chrono::seconds Config::ProcessIntervalDuration() const {
  return ProcessInterval > 0 ? std::chrono::seconds(ProcessInterval) : std::chrono::seconds(0);
}
std::chrono::seconds Config::DockerIntervalDuration() const {
  return DockerInterval > 0 ? std::chrono::seconds(DockerInterval) : std::chrono::seconds(0);
}

std::vector<std::string> splitCSV(std::string_view s) {
  std::vector<std::string> out;
  auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    std::string_view piece = s.substr(start, comma - start);
    while (!piece.empty() && isSpace(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && isSpace(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

void loadEnv(Config& cfg) {
  auto text = [](const char* name, std::string& field) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') field = v;
  };
  text("KAVRO_BROKER_URL", cfg.BrokerURL);
  text("KAVRO_CLIENT_ID", cfg.ClientID);
  text("KAVRO_USERNAME", cfg.Username);
  text("KAVRO_PASSWORD", cfg.Password);
  text("KAVRO_TOPIC_TEMPLATE", cfg.TopicTemplate);
  text("KAVRO_STATUS_TOPIC", cfg.StatusTopic);
  text("KAVRO_HOST", cfg.Host);
  text("KAVRO_ENABLE_LOGGING", cfg.EnableLogging);
  if (const char* v = std::getenv("KAVRO_LOGGING_FILES"); v != nullptr && *v != '\0') {
    cfg.LoggingFiles = splitCSV(v);
  }
  text("KAVRO_LOGGING_SINK_URL", cfg.LoggingSinkURL);
  text("KAVRO_LOGGING_API_KEY", cfg.LoggingAPIKey);
  text("KAVRO_VECTOR_BIN", cfg.VectorBin);
  text("KAVRO_VECTOR_DATA_DIR", cfg.VectorDataDir);
}

namespace {

// Decoding follows the YAML library conventions of "decode into the filled
// record": absent keys keep their values, unknown keys are ignored, a value
// of the wrong kind is an error naming the key and line.
class Decoder {
 public:
  Status error(const YAML::Node& n, std::string_view key, std::string_view want) {
    std::ostringstream os;
    os << "yaml: line " << (n.Mark().line + 1) << ": cannot decode " << describe(n) << " into "
       << key << " (" << want << ")";
    return fail(os.str());
  }

  static std::string describe(const YAML::Node& n) {
    if (n.IsSequence()) return "a sequence";
    if (n.IsMap()) return "a mapping";
    return "\"" + n.Scalar().substr(0, 40) + "\"";
  }

  Status text(const YAML::Node& n, std::string_view key, std::string& out) {
    if (n.IsNull()) return {};
    if (!n.IsScalar()) return error(n, key, "text");
    out = n.Scalar();
    return {};
  }

  Status integer(const YAML::Node& n, std::string_view key, int64_t& out) {
    if (n.IsNull()) return {};
    if (!n.IsScalar()) return error(n, key, "integer");
    int64_t v = 0;
    if (!YAML::convert<int64_t>::decode(n, v)) return error(n, key, "integer");
    out = v;
    return {};
  }

  Status flag(const YAML::Node& n, std::string_view key, bool& out) {
    if (n.IsNull()) return {};
    bool v = false;
    if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) return error(n, key, "true or false");
    out = v;
    return {};
  }

  Status list(const YAML::Node& n, std::string_view key, std::vector<std::string>& out) {
    if (n.IsNull()) {
      out.clear();
      return {};
    }
    if (!n.IsSequence()) return error(n, key, "list of text");
    std::vector<std::string> v;
    for (const auto& item : n) {
      if (item.IsNull()) {
        v.emplace_back();
        continue;
      }
      if (!item.IsScalar()) return error(item, key, "text");
      v.push_back(item.Scalar());
    }
    out = std::move(v);
    return {};
  }
};

Status decodeProcessMetrics(Decoder& d, const YAML::Node& n, ProcessMetricFlags& pm) {
  if (n.IsNull()) return {};
  if (!n.IsMap()) return d.error(n, "process_metrics", "mapping");
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& k = kv.first.Scalar();
    bool* target = k == "cpu"       ? &pm.CPU
                   : k == "memory"  ? &pm.Memory
                   : k == "io"      ? &pm.IO
                   : k == "threads" ? &pm.Threads
                   : k == "fds"     ? &pm.FDs
                   : k == "info"    ? &pm.Info
                                    : nullptr;
    if (target == nullptr) continue;
    if (auto st = d.flag(kv.second, "process_metrics." + k, *target); !st) return st;
  }
  return {};
}

Status decodeDocument(const YAML::Node& root, Config& cfg) {
  if (root.IsNull()) return {};
  Decoder d;
  if (!root.IsMap()) return d.error(root, "the configuration", "mapping");
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) continue;
    const std::string& k = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    Status st;
    if (k == "broker_url")
      st = d.text(v, k, cfg.BrokerURL);
    else if (k == "client_id")
      st = d.text(v, k, cfg.ClientID);
    else if (k == "username")
      st = d.text(v, k, cfg.Username);
    else if (k == "password")
      st = d.text(v, k, cfg.Password);
    else if (k == "topic_template")
      st = d.text(v, k, cfg.TopicTemplate);
    else if (k == "status_topic")
      st = d.text(v, k, cfg.StatusTopic);
    else if (k == "interval_seconds")
      st = d.integer(v, k, cfg.IntervalSeconds);
    else if (k == "host")
      st = d.text(v, k, cfg.Host);
    else if (k == "disk_paths")
      st = d.list(v, k, cfg.DiskPaths);
    else if (k == "dry_run")
      st = d.flag(v, k, cfg.DryRun);
    else if (k == "enable_local")
      st = d.flag(v, k, cfg.EnableLocal);
    else if (k == "enable_docker")
      st = d.flag(v, k, cfg.EnableDocker);
    else if (k == "docker_socket")
      st = d.text(v, k, cfg.DockerSocket);
    else if (k == "docker_interval_seconds")
      st = d.integer(v, k, cfg.DockerInterval);
    else if (k == "enable_process")
      st = d.flag(v, k, cfg.EnableProcess);
    else if (k == "process_interval_seconds")
      st = d.integer(v, k, cfg.ProcessInterval);
    else if (k == "process_names")
      st = d.list(v, k, cfg.ProcessNames);
    else if (k == "process_metrics")
      st = decodeProcessMetrics(d, v, cfg.ProcessMetrics);
    else if (k == "enable_logging")
      st = d.text(v, k, cfg.EnableLogging);
    else if (k == "logging_files")
      st = d.list(v, k, cfg.LoggingFiles);
    else if (k == "logging_sink_url")
      st = d.text(v, k, cfg.LoggingSinkURL);
    else if (k == "logging_api_key")
      st = d.text(v, k, cfg.LoggingAPIKey);
    else if (k == "vector_bin")
      st = d.text(v, k, cfg.VectorBin);
    else if (k == "vector_data_dir")
      st = d.text(v, k, cfg.VectorDataDir);
    if (!st) return st;
  }
  return {};
}

}  // namespace

Result<Config> Load(const std::string& path) {
  Config cfg;
  if (path.empty()) return cfg;
  if (path.find('\0') != std::string::npos) return fail("stat: invalid argument");

  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return cfg;
    return fail("stat " + path + ": " + ec.message(), ec.value());
  }
  if (std::filesystem::is_directory(st)) return fail("config path is a directory");

  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    return fail("open " + path + ": " + std::strerror(e), e);
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return fail("read " + path + ": read error");

  if (auto st = decodeYAML(buf.str(), cfg); !st) return fail(st.error());
  loadEnv(cfg);
  return cfg;
}

Status decodeYAML(std::string_view text, Config& cfg) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return decodeDocument(root, cfg);
  } catch (const YAML::Exception& e) {
    return fail(std::string("yaml: ") + e.what());
  } catch (const std::exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace kavro::config
