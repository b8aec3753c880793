#include "agent/service_command.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "config/settings.h"
#include "core/log.h"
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

// user:password@ in any of the broker addresses.
bool brokerHasCredentials(const std::string& brokers) {
  for (const std::string& url : config::splitCSV(brokers)) {
    size_t scheme = url.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    if (url.substr(start, end - start).find('@') != std::string::npos) return true;
  }
  return false;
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
  log::line(std::string("service ") + kServiceName + " installed: " + *line);
  return 0;
}

int uninstall() {
  if (auto st = platform::service::uninstall(kServiceName); !st) {
    log::line("service uninstall failed: " + st.error().message());
    return 1;
  }
  log::line(std::string("service ") + kServiceName + " removed");
  return 0;
}

int runService(const AgentBody& agent) {
  auto status = platform::service::run(kServiceName, [&](platform::service::Host& host) {
    return agent(AgentHooks{host.stopContext(), [&host] { host.reportRunning(); }});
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
  if (fs.given("broker") && brokerHasCredentials(fs.textValue("broker"))) {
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
  std::string out = "invalid value \"" + command +
                    "\" for flag -service: use install, uninstall or run\n" + fs.usage();
  std::fputs(out.c_str(), stderr);
  return 2;
}

}  // namespace kavro::agent
