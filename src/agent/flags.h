// A command-line parser with the conventions of Go's flag package:
// one or two dashes, "-x v" or "-x=v", bare booleans (never a separate value
// argument), signed 64-bit integers with base prefixes, and parsing that stops
// at the first non-option or after "--".
//
// Not thread-safe; used once on the main task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kavro::agent {

class FlagSet {
 public:
  enum class Kind { kText, kInt, kBool };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registration returns a stable index used to read the value back.
  void text(std::string name, std::string def, std::string usage);
  void integer(std::string name, int64_t def, std::string usage);
  void boolean(std::string name, bool def, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // On kError, error() holds the one-line problem. Usage is not printed here.
  Outcome parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }

  // Go's PrintDefaults layout, preceded by "Usage of <program>:".
  std::string usage() const;

  const std::string& textValue(std::string_view name) const;
  int64_t intValue(std::string_view name) const;
  bool boolValue(std::string_view name) const;
  // Whether the option appeared on the command line.
  bool given(std::string_view name) const;
  // Whether the option is registered (some exist on one platform only).
  bool has(std::string_view name) const;
  // Arguments left after parsing stopped.
  const std::vector<std::string>& rest() const { return rest_; }

  // strconv.ParseBool and strconv.ParseInt(s, 0, 64), exposed for tests.
  static std::optional<bool> parseBool(std::string_view s);
  // Error texts: "parse error" or "value out of range".
  static Result<int64_t> parseInt(std::string_view s);

 private:
  struct Flag {
    std::string name;
    Kind kind;
    std::string usage;
    std::string defText;
    std::string textVal;
    int64_t intVal = 0;
    bool boolVal = false;
    bool given = false;
  };
  Flag* find(std::string_view name);
  const Flag& get(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace kavro::agent
