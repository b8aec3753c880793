#include "agent/service_command.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "config/exposure.h"
#include "config/settings.h"
#include "core/log.h"
#include "agent/options.h"
#include "platform/event_log.h"
#include "platform/file_access.h"
#include "platform/service.h"
#include "platform/win_command_line.h"

namespace kavro::agent {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDescription =
    "Publishes this host's metrics (CPU, memory, disks, network, processes, GPU sensors) to an "
    "MQTT broker.";

fs::path toPath(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}
std::string fromPath(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// The file layer alone: the service will not see the installing user's
// environment, so KAVRO_* variables are not consulted here.
Result<config::Config> fileLayer(const std::string& path) {
  if (path.empty()) return config::Config{};
  std::error_code ec;
  if (!fs::exists(toPath(path), ec)) return config::Config{};
  std::ifstream in(toPath(path), std::ios::binary);
  if (!in) return fail("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  config::Config cfg;
  if (auto st = config::decodeYAML(text.str(), cfg); !st) return fail(st.error());
  return cfg;
}

std::string optionText(const FlagSet& fs, const config::Setting& row) {
  switch (row.kind) {
    case config::SettingKind::kInteger:
      return std::to_string(fs.intValue(row.option));
    case config::SettingKind::kFlag:
      return fs.boolValue(row.option) ? "true" : "false";
    default:
      return fs.textValue(row.option);
  }
}

Result<std::string> defaultConfigPath(const FlagSet& fs) {
  if (fs.given("config")) {
    const std::string& given = fs.textValue("config");
    if (given.empty()) return given;  // no file: defaults only
    std::error_code ec;
    fs::path abs = fs::absolute(toPath(given), ec);
    if (ec) return fail(given + ": " + ec.message());
    return fromPath(abs);
  }
  auto exe = platform::service::executablePath();
  if (!exe) return exe;
  return fromPath(toPath(*exe).parent_path() / "config.yaml");
}

int install(const FlagSet& fs) {
  auto fail1 = [](const std::string& why) {
    log::line("service install failed: " + why);
    return 1;
  };
  auto exe = platform::service::executablePath();
  if (!exe) return fail1(exe.error().message());
  auto configPath = defaultConfigPath(fs);
  if (!configPath) return fail1(configPath.error().message());
  auto dataDir = platform::service::programDataDir();
  if (!dataDir) return fail1(dataDir.error().message());
  std::string defaultLog = *dataDir + "\\kavro-metrics\\kavro-metrics.log";
  std::string defaultStore = *dataDir + "\\kavro-metrics\\store";
  auto args = serviceArguments(fs, *configPath, defaultLog, defaultStore);
  if (!args) return fail1(args.error().message());
  auto line = platform::windowsCommandLine(*exe, *args);
  if (!line) return fail1(line.error().message());
  platform::service::InstallRequest req{kServiceName, kServiceName, kDescription, *line};
  if (auto st = platform::service::install(req); !st) return fail1(st.error().message());
  if (auto st = platform::eventlog::registerSource(kServiceName, *exe); !st) {
    platform::service::uninstall(kServiceName);
    return fail1("event log source: " + st.error().message());
  }
  log::line(std::string("service ") + kServiceName + " installed: " + *line);
  return 0;
}

int uninstall() {
  if (auto st = platform::service::uninstall(kServiceName); !st) {
    log::line("service uninstall failed: " + st.error().message());
    return 1;
  }
  if (auto st = platform::service::waitUntilRemoved(kServiceName,
                                                    platform::service::kUninstallStopWait);
      !st) {
    log::line("service uninstall: " + st.error().message());
  }
  if (auto st = platform::eventlog::unregisterSource(kServiceName); !st) {
    log::line("event log source " + std::string(kServiceName) +
              " not removed: " + st.error().message());
  }
  log::line(std::string("service ") + kServiceName + " removed");
  return 0;
}

// The installer's registration. Its properties arrive as -config and -broker
// (empty when the property was not given); an empty one keeps the value of
// the last install, kept under HKLM\SOFTWARE\kavro-metrics, because a
// repair or an upgrade without properties must not move the service.
constexpr const char* kRememberConfig = "ConfigFile";
constexpr const char* kRememberBroker = "BrokerUrl";

Result<std::string> chosen(const FlagSet& fs, const char* option, const char* remembered) {
  if (fs.given(option) && !fs.textValue(option).empty()) return fs.textValue(option);
  return platform::service::remembered(kServiceName, remembered);
}

// Copies the commented example installed beside the program, when `path` is
// absent. An existing file is never touched: it may have been edited.
Status createConfigIfAbsent(const std::string& path, const std::string& exe) {
  std::error_code ec;
  if (fs::exists(toPath(path), ec)) return {};
  fs::path example = toPath(exe).parent_path() / "config.example.yaml";
  fs::create_directories(toPath(path).parent_path(), ec);
  if (!fs::copy_file(example, toPath(path), ec)) {
    return fail("cannot create " + path + " from " + fromPath(example) + ": " + ec.message());
  }
  return {};
}

int update(const FlagSet& given) {
  auto fail1 = [](const std::string& why) {
    log::notice(log::Notice::kError, "service update failed: " + why);
    return 1;
  };
  auto exe = platform::service::executablePath();
  if (!exe) return fail1(exe.error().message());
  auto dataDir = platform::service::programDataDir();
  if (!dataDir) return fail1(dataDir.error().message());
  const std::string folder = *dataDir + "\\kavro-metrics";
  const std::string defaultConfig = folder + "\\config.yaml";
  auto configPath = chosen(given, "config", kRememberConfig);
  if (!configPath) return fail1(configPath.error().message());
  if (configPath->empty()) {
    *configPath = defaultConfig;
  } else {
    std::error_code ec;
    fs::path abs = fs::absolute(toPath(*configPath), ec);
    if (ec) return fail1(*configPath + ": " + ec.message());
    *configPath = fromPath(abs);
  }
  auto broker = chosen(given, "broker", kRememberBroker);
  if (!broker) return fail1(broker.error().message());

  // The folder first, so that the configuration and the log are created
  // under its access list and never readable by other users.
  if (auto st = platform::restrictToAdministrators(folder); !st) return fail1(st.error().message());
  if (auto st = createConfigIfAbsent(*configPath, *exe); !st) return fail1(st.error().message());
  if (*configPath == defaultConfig) {
    if (auto st = platform::restrictFileToAdministrators(defaultConfig); !st) {
      return fail1(st.error().message());
    }
  }

  FlagSet flags = makeFlagSet();
  std::vector<std::string> args = {"-config", *configPath};
  if (!broker->empty()) args.push_back("-broker=" + *broker);
  if (flags.parse(args) != FlagSet::Outcome::kOk) return fail1(flags.error());
  auto serviceArgs = serviceArguments(flags, *configPath, folder + "\\kavro-metrics.log",
                                      folder + "\\store");
  if (!serviceArgs) return fail1(serviceArgs.error().message());
  auto line = platform::windowsCommandLine(*exe, *serviceArgs);
  if (!line) return fail1(line.error().message());

  platform::service::InstallRequest req{kServiceName, kServiceName, kDescription, *line};
  auto replaced = platform::service::installOrReplace(req);
  if (!replaced) return fail1(replaced.error().message());
  if (auto st = platform::eventlog::registerSource(kServiceName, *exe); !st) {
    return fail1("event log source: " + st.error().message());
  }
  for (auto [name, value] : {std::pair{kRememberConfig, *configPath},
                             std::pair{kRememberBroker, *broker}}) {
    if (auto st = platform::service::remember(kServiceName, name, value); !st) {
      return fail1(st.error().message());
    }
  }
  if (auto st = platform::service::start(kServiceName); !st) return fail1(st.error().message());
  log::line(std::string("service ") + kServiceName + (*replaced ? " updated: " : " installed: ") +
            *line);
  return 0;
}

int runService(const AgentBody& agent) {
  auto status = platform::service::run(kServiceName, [&](platform::service::Host& host) {
    // From here on the errors that end the service, and its start and stop,
    // also reach the Application log: the log file may never open.
    log::setNoticeSink([](log::Notice kind, std::string_view text) {
      using platform::eventlog::Kind;
      Kind k = kind == log::Notice::kError     ? Kind::kError
               : kind == log::Notice::kWarning ? Kind::kWarning
                                               : Kind::kInfo;
      platform::eventlog::report(kServiceName, k, text);
    });
    log::setFatalHook([&host] { host.reportStopped(1); });
    AgentHooks hooks;
    hooks.stop = host.stopContext();
    hooks.running = [&host] {
      host.reportRunning();
      log::notice(log::Notice::kInfo, std::string("service ") + kServiceName + " started");
    };
    // A thread that hangs cannot be stopped cleanly: the service reports a
    // failure and ends at once. The durable store (on by default for the
    // service) keeps what was not yet acknowledged for the restart.
    hooks.stuck = [&host](const std::string& reason) {
      log::notice(log::Notice::kError,
                  "agent: stuck: " + reason + "; the service stops with exit code " +
                      std::to_string(kStuckExitStatus) + " so that it is restarted");
      host.abandon(kStuckExitStatus);
    };
    int rc = agent(hooks);
    log::notice(log::Notice::kInfo, std::string("service ") + kServiceName + " stopped");
    log::setFatalHook(nullptr);
    log::setNoticeSink(nullptr);
    return rc;
  });
  if (!status) {
    log::line("service run failed: " + status.error().message());
    return 1;
  }
  return *status;
}

}  // namespace

Result<std::vector<std::string>> serviceArguments(const FlagSet& fs, const std::string& configPath,
                                                  const std::string& defaultLogFile,
                                                  const std::string& defaultStoreDir) {
  for (const char* secret : {"password", "logging-api-key"}) {
    if (fs.given(secret) && !fs.textValue(secret).empty()) {
      return fail(std::string("-") + secret +
                  " would be stored in the service's command line, which every local user can "
                  "read; put it in the config file instead");
    }
  }
  if (fs.given("broker") && config::brokerHasCredentials(fs.textValue("broker"))) {
    return fail(
        "a user name and password in -broker would be stored in the service's command line, "
        "which every local user can read; put them in the config file instead");
  }
  auto inFile = fileLayer(configPath);
  if (!inFile) return fail("config load failed: " + inFile.error().message());

  std::vector<std::string> args = {"-service", "run", "-config", configPath};
  bool logSet = !inFile->LogFile.empty();
  bool storeSet = !inFile->OfflineStoreDir.empty();
  for (const config::Setting& row : config::settings()) {
    if (row.option.empty() || row.option == "config" || row.option == "service") continue;
    if (!fs.given(row.option)) continue;
    std::string value = optionText(fs, row);
    args.push_back("-" + std::string(row.option) + "=" + value);
    if (row.option == "log-file" && !value.empty()) logSet = true;
    if (row.option == "offline-store-dir" && !value.empty()) storeSet = true;
  }
  if (!logSet) {
    args.push_back("-log-file");
    args.push_back(defaultLogFile);
  }
  if (!storeSet && !defaultStoreDir.empty()) {
    args.push_back("-offline-store-dir");
    args.push_back(defaultStoreDir);
  }
  return args;
}

int serviceCommand(const FlagSet& fs, const AgentBody& agent) {
  const std::string& command = fs.textValue("service");
  if (command == "install") return install(fs);
  if (command == "uninstall") return uninstall();
  if (command == "run") return runService(agent);
  if (command == "update") return update(fs);
  std::string out = "invalid value \"" + command +
                    "\" for flag -service: use install, uninstall, run or update\n" + fs.usage();
  std::fputs(out.c_str(), stderr);
  return 2;
}

}  // namespace kavro::agent
