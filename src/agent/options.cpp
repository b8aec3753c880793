#include "agent/options.h"

#include "config/settings.h"

namespace kavro::agent {

FlagSet makeFlagSet() {
  FlagSet fs("kavro-metrics");
  for (const config::Setting& row : config::settings()) {
    if (row.option.empty()) continue;
    std::string name(row.option), help(row.help);
    switch (row.kind) {
      case config::SettingKind::kText:
        fs.text(name, std::string(row.textDefault), help);
        break;
      case config::SettingKind::kList:
        fs.text(name, "", help);
        break;
      case config::SettingKind::kInteger:
        fs.integer(name, 0, help);
        break;
      case config::SettingKind::kFlag:
        fs.boolean(name, row.flagDefault, help);
        break;
    }
  }
  return fs;
}

void applyOptions(const FlagSet& fs, config::Config& cfg) {
  for (const config::Setting& row : config::settings()) {
    if (row.option.empty()) continue;
    switch (row.kind) {
      case config::SettingKind::kText:
        if (const auto& v = fs.textValue(row.option); row.text && !v.empty()) row.text(cfg) = v;
        break;
      case config::SettingKind::kList:
        if (const auto& v = fs.textValue(row.option); row.list && !v.empty()) {
          row.list(cfg) = config::splitCSV(v);
        }
        break;
      case config::SettingKind::kInteger:
        if (int64_t v = fs.intValue(row.option); row.integer && v > 0) row.integer(cfg) = v;
        break;
      case config::SettingKind::kFlag:
        if (row.flag && fs.boolValue(row.option) != row.flagDefault) row.flag(cfg) = row.whenMoved;
        break;
    }
  }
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
