#include "agent/flags.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace kavro::agent {

void FlagSet::text(std::string name, std::string def, std::string usage) {
  flags_.push_back({std::move(name), Kind::kText, std::move(usage), def, def});
}

void FlagSet::integer(std::string name, int64_t def, std::string usage) {
  flags_.push_back({std::move(name), Kind::kInt, std::move(usage), std::to_string(def), {}, def});
}

void FlagSet::boolean(std::string name, bool def, std::string usage) {
  flags_.push_back(
      {std::move(name), Kind::kBool, std::move(usage), def ? "true" : "false", {}, 0, def});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FlagSet::Flag& FlagSet::get(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return f;
  }
  throw std::logic_error("unregistered flag");  // programming error, never user input
}

const std::string& FlagSet::textValue(std::string_view n) const { return get(n).textVal; }
int64_t FlagSet::intValue(std::string_view n) const { return get(n).intVal; }
bool FlagSet::boolValue(std::string_view n) const { return get(n).boolVal; }
bool FlagSet::given(std::string_view n) const { return get(n).given; }

std::optional<bool> FlagSet::parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

Result<int64_t> FlagSet::parseInt(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return fail("parse error");
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail("parse error");

  unsigned base = 10;
  bool prefixed = false;  // an underscore may directly follow a base prefix
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, prefixed = true, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, prefixed = true, s.remove_prefix(2);
    else if (p == 'b')
      base = 2, prefixed = true, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1), prefixed = true;  // leading 0: octal, "0" itself kept below
  }
  // Underscores only between digits (or right after a base prefix).
  char prev = prefixed ? '0' : '_';
  bool sawDigit = false;
  // 64 bits suffice: the limit is 2^63 at most, and each step is checked
  // before it could pass it.
  uint64_t acc = 0;
  const uint64_t limit =
      neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      if (prev == '_') return fail("parse error");
      prev = '_';
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return fail("parse error");
    if (d >= base) return fail("parse error");
    sawDigit = true;
    prev = c;
    if (!overflow) {
      if (acc > (limit - d) / base)
        overflow = true;
      else
        acc = acc * base + d;
    }
  }
  if (prev == '_') return fail("parse error");
  if (!sawDigit) {
    // "0" alone was consumed as an octal prefix; "0x" with no digits is an error.
    if (base == 8 && s.empty() && s0.back() == '0') return 0;
    return fail("parse error");
  }
  if (overflow) return fail("value out of range");
  if (neg) {
    if (acc == limit) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(acc);
  }
  return static_cast<int64_t>(acc);
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + s;
      return Outcome::kError;
    }
    ++i;
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    Flag* f = find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") return Outcome::kHelp;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    if (f->kind == Kind::kBool) {
      bool v = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) {
          error_ = "invalid boolean value \"" + *value + "\" for -" + name + ": parse error";
          return Outcome::kError;
        }
        v = *b;
      }
      f->boolVal = v;
      f->given = true;
      continue;
    }
    if (!value) {
      if (i >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      value = args[i++];
    }
    if (f->kind == Kind::kInt) {
      auto n = parseInt(*value);
      if (!n) {
        error_ = "invalid value \"" + *value + "\" for flag -" + name + ": " + n.error().message();
        return Outcome::kError;
      }
      f->intVal = *n;
    } else {
      f->textVal = *value;
    }
    f->given = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::kText) line += " string";
    if (f->kind == Kind::kInt) line += " int";
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->usage;
    bool zero = f->kind == Kind::kText  ? f->defText.empty()
                : f->kind == Kind::kInt ? f->defText == "0"
                                        : f->defText == "false";
    if (!zero) {
      line += f->kind == Kind::kText ? " (default \"" + f->defText + "\")"
                                     : " (default " + f->defText + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace kavro::agent
