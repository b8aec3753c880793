// Every setting of the agent, one row each: its YAML key, its KAVRO_*
// environment variable, its command-line option, its kind and the field it
// fills. The YAML decoder, the environment layer, the option registration,
// the option layer and -h are all driven from this one table, so a setting
// is added in one place and the layering rules hold for it by construction.
//
// The layering rules, one per kind:
//  - kText, kList: a non-empty value overrides (a list option or variable is
//    split at commas; YAML gives a sequence);
//  - kInteger: an option above 0 overrides (YAML takes any integer);
//  - kFlag: the option only moves a setting away from its default: when the
//    option differs from its own default, the field becomes `whenMoved`; a
//    variable (true/false, 1/0, t/f in any case) sets the field to its value.
// The table is immutable and safe to read from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace kavro::config {

enum class SettingKind { kText, kList, kInteger, kFlag };

struct Setting {
  Setting(std::string_view yaml, std::string_view env, std::string_view opt, SettingKind k,
          std::string_view h)
      : yamlKey(yaml), envVar(env), option(opt), kind(k), help(h) {}

  std::string_view yamlKey;  // "" when the file has no such key; "a.b" for nested keys
  std::string_view envVar;   // "" when no variable sets it
  std::string_view option;   // "" when no option sets it
  SettingKind kind;
  std::string_view help;  // the option's line in -h

  // The field filled, one accessor per kind (the others stay null). A row
  // with no accessor is an option the agent reads itself (-config).
  std::string& (*text)(Config&) = nullptr;
  std::vector<std::string>& (*list)(Config&) = nullptr;
  int64_t& (*integer)(Config&) = nullptr;
  bool& (*flag)(Config&) = nullptr;

  // Options only: the default shown by -h, and for flags the value the field
  // takes when the option is moved away from `flagDefault`.
  std::string_view textDefault = {};
  bool flagDefault = false;
  bool whenMoved = true;
  // kText fields that also accept a YAML sequence or a comma-separated
  // option or variable, kept joined by commas (broker addresses).
  bool textAcceptsList = false;
};

std::span<const Setting> settings();

// The row of a YAML key ("process_metrics.cpu" for nested keys), or null.
const Setting* settingForYamlKey(std::string_view key);

}  // namespace kavro::config
