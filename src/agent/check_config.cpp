// Every check reports and goes on, so one run names every problem: an
// operator rolling a configuration out to many hosts fixes them all at once
// instead of one per restart.
#include "agent/check_config.h"

#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "agent/options.h"
#include "agent/writable.h"
#include "config/config.h"
#include "config/redact.h"
#include "config/settings.h"
#include "logship/config_gen.h"
#include "logship/logship.h"
#include "platform/file_access.h"
#include "platform/hostname.h"
#include "providers/gpu_lhm.h"
#include "providers/gpu_lhm_parse.h"
#include "publish/mqtt_address.h"
#include "publish/mqtt_probe.h"
#include "publish/mqtt_tls.h"
#include "wire/catalogue.h"

namespace kavro::agent {

namespace {

class Report {
 public:
  explicit Report(std::FILE* out) : out_(out) {}
  void problem(const std::string& text) {
    ++problems_;
    line("problem: " + text);
  }
  void info(const std::string& text) { line(text); }
  int problems() const { return problems_; }

 private:
  void line(const std::string& text) { std::fputs((text + "\n").c_str(), out_); }
  std::FILE* out_;
  int problems_ = 0;
};

void checkRanges(const config::Config& cfg, Report& r) {
  const std::pair<const char*, int64_t> intervals[] = {
      {"interval_seconds", cfg.IntervalSeconds},
      {"process_interval_seconds", cfg.ProcessInterval},
      {"docker_interval_seconds", cfg.DockerInterval},
      {"message_expiry_seconds", cfg.MessageExpirySeconds},
  };
  for (const auto& [key, value] : intervals) {
    if (value < 0) {
      r.problem("config: " + std::string(key) + ": " + std::to_string(value) +
                " is out of range (whole seconds, 0 or more)");
    }
  }
  if (cfg.TopicTemplate.empty()) r.problem("config: topic_template is empty");
  if (cfg.StatusTopic.empty()) r.problem("config: status_topic is empty");
}

// The list settings of figures name kinds from fixed sets; a misspelt kind
// would otherwise silently publish nothing.
Status checkKinds(std::string_view key, const std::vector<std::string>& given,
                  std::span<const std::string_view> known) {
  for (const auto& k : given) {
    if (std::find(known.begin(), known.end(), k) != known.end()) continue;
    std::string want;
    for (auto w : known) want += (want.empty() ? "" : ", ") + std::string(w);
    return fail(std::string(key) + ": unknown kind \"" + k + "\" (want " + want + ")");
  }
  return {};
}

void checkKindLists(const config::Config& cfg, Report& r) {
  if (auto st = checkFigureKinds(cfg); !st) r.problem("config: " + st.error().message());
}

// The patterns as the process provider compiles them; one that does not
// compile still matches, but only a process of exactly that name.
void checkPatterns(const config::Config& cfg, Report& r) {
  for (const std::string& p : cfg.ProcessNames) {
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re(p, opts);
    if (!re.ok()) {
      r.problem("process: process_names: \"" + p + "\" does not compile (" + re.error() +
                "); it matches only a process named exactly that");
    }
  }
}

void checkTls(const config::Config& cfg, Report& r) {
  const publish::BrokerList brokers = publish::parseBrokerList(cfg.BrokerURLs());
  if (!brokers.anyTls) return;
  if (auto st = publish::checkTlsFiles(cfg); !st) r.problem(st.error().message());
}

void checkPlaces(const config::Config& cfg, Report& r) {
  for (const WritablePlace& place : writablePlaces(cfg)) {
    if (auto st = checkWritable(place); !st) {
      r.problem("config: " + place.setting + " cannot be written: " + st.error().message());
    }
  }
}

void checkLogging(const config::Config& cfg, Report& r) {
  if (cfg.EnableLogging.empty()) return;
  if (auto doc = logship::displayConfig(cfg); !doc) {
    r.problem("logging: " + doc.error().message());
  }
  // A choice a trusted network may allow, so not a problem; a run says it too.
  if (auto warning = logship::sinkWarning(cfg)) r.info(*warning);
}

// Secrets written in the file itself; the environment and options are not
// the file's business.
bool fileHoldsSecret(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  config::Config fromFile;
  fromFile.BrokerURL.clear();
  config::DecodeNotes quiet;
  quiet.keepGoing = true;
  if (!config::decodeYAML(text.str(), fromFile, &quiet)) return false;
  if (!fromFile.Password.empty() || !fromFile.LoggingAPIKey.empty()) return true;
  // By text, not by parsing: a password that keeps the address from parsing
  // is still a password.
  return config::hasUserInfo(fromFile.BrokerURL);
}

void checkFileAccess(const std::string& path, Report& r) {
  if (!fileHoldsSecret(path)) return;
  auto open = platform::othersCanRead(path);
  if (!open) {
    r.problem("config: " + open.error().message());
  } else if (*open) {
#ifdef _WIN32
    r.problem("config: " + path +
              " holds a password or key and other accounts can read it (allow only its owner)");
#else
    r.problem("config: " + path +
              " holds a password or key and other users can read it (chmod o-r it)");
#endif
  }
}

void tryBroker(const config::Config& cfg, const CheckLimits& limits, Report& r) {
  if (cfg.DryRun) {
    r.info("mqtt: not tried: dry_run is set, a run prints instead of publishing");
    return;
  }
  bool answered = false;
  for (const auto& a : publish::tryBrokers(cfg, limits.perBrokerAddress)) {
    r.info("mqtt: " + a.address + ": " + (a.answered ? "answered" : a.reason));
    answered = answered || a.answered;
  }
  if (!answered) r.problem("mqtt: no broker address answered");
}

// The GPU provider runs in every configuration and simply reports nothing
// while LibreHardwareMonitor is away, so its absence is information only.
void readSensors(const CheckLimits& limits, Report& r) {
  auto got = providers::readGpuDocumentOnce(providers::kGpuDocumentURL, limits.gpuRead);
  if (got) {
    r.info("gpu-lhm: " + std::string(providers::kGpuDocumentURL) + ": " + std::to_string(*got) + " GPU readings");
  } else {
    r.info("gpu-lhm: " + std::string(providers::kGpuDocumentURL) + ": not reachable (" + got.error().message() +
           "); information only: GPU figures are left out while it is away");
  }
}

std::string shown(const config::Setting& row, config::Config& cfg) {
  if (row.text) {
    const std::string& v = row.text(cfg);
    if (row.yamlKey == "password" || row.yamlKey == "logging_api_key") {
      return v.empty() ? "" : "***";
    }
    if (row.yamlKey == "broker_url") {
      std::string out;
      for (const std::string& url : config::shownAddresses(v)) {
        if (!out.empty()) out += ", ";
        out += url;
      }
      return out;
    }
    if (row.yamlKey == "logging_sink_url") return config::shownAddress(v);
    return v;
  }
  if (row.list) {
    std::string out = "[";
    for (const std::string& v : row.list(cfg)) out += (out.size() > 1 ? ", " : "") + v;
    return out + "]";
  }
  if (row.integer) return std::to_string(row.integer(cfg));
  if (row.flag) return row.flag(cfg) ? "true" : "false";
  return {};
}

void printSettings(config::Config cfg, Report& r) {
  r.info("effective settings:");
  for (const config::Setting& row : config::settings()) {
    if (row.yamlKey.empty()) continue;
    const std::string value = shown(row, cfg);
    r.info("  " + std::string(row.yamlKey) + ": " + (value.empty() ? "\"\"" : value));
  }
}

}  // namespace

Status checkFigureKinds(const config::Config& cfg) {
  if (auto st = checkKinds("per_device", cfg.PerDevice, wire::kPerDeviceKinds); !st) return st;
  if (auto st = checkKinds("hardware", cfg.Hardware, providers::lhm::kHardwareKinds); !st) {
    return st;
  }
  if (cfg.MqttVersion != "3.1.1" && cfg.MqttVersion != "5") {
    return fail("mqtt_version: unknown version \"" + cfg.MqttVersion + "\" (want 3.1.1 or 5)");
  }
  return {};
}

int checkConfig(const FlagSet& fs, std::FILE* out, const CheckLimits& limits) {
  Report r(out);
  const std::string path = fs.textValue("config");
  config::DecodeNotes notes;
  notes.keepGoing = true;
  auto loaded = config::Load(path, &notes);
  if (!loaded) {
    r.problem("config: " + loaded.error().message());
    r.info("1 problem found");
    return 1;
  }
  config::Config cfg = std::move(*loaded);
  applyOptions(fs, cfg);
  if (auto st = applyDerived(cfg, &platform::dnsHostName); !st) {
    r.problem("config: hostname lookup failed: " + st.error().message());
  }

  std::error_code ec;
  const bool haveFile = !path.empty() && std::filesystem::is_regular_file(path, ec);
  r.info(haveFile ? "config: " + path
                  : "config: no file at \"" + path + "\": defaults and options only");
  for (const auto& k : notes.unknownKeys) r.problem("config: " + k);
  for (const auto& e : notes.errors) r.problem("config: " + e);
  checkRanges(cfg, r);
  checkKindLists(cfg, r);
  checkPatterns(cfg, r);
  checkTls(cfg, r);
  checkPlaces(cfg, r);
  checkLogging(cfg, r);
  if (haveFile) checkFileAccess(path, r);
  tryBroker(cfg, limits, r);
  readSensors(limits, r);
  printSettings(cfg, r);
  const int n = r.problems();
  r.info(n == 0 ? "configuration ok"
                : std::to_string(n) + (n == 1 ? " problem found" : " problems found"));
  std::fflush(out);
  return n == 0 ? 0 : 1;
}

}  // namespace kavro::agent
