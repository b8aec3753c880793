#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/key_suggest.h"
#include "config/settings.h"

namespace kavro::config {

std::vector<std::string> Config::BrokerURLs() const { return splitCSV(BrokerURL); }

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
  for (const Setting& row : settings()) {
    if (row.envVar.empty()) continue;
    const char* v = std::getenv(std::string(row.envVar).c_str());
    if (v == nullptr || *v == '\0') continue;
    if (row.text) row.text(cfg) = v;
    if (row.list) row.list(cfg) = splitCSV(v);
    if (row.flag) {
      if (auto b = parseFlagText(v)) row.flag(cfg) = *b;
    }
  }
}

std::optional<bool> parseFlagText(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "1" || lower == "t" || lower == "true") return true;
  if (lower == "0" || lower == "f" || lower == "false") return false;
  return std::nullopt;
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

  // A sequence is kept joined by commas, the form the option and the
  // variable give.
  Status textOrList(const YAML::Node& n, std::string_view key, std::string& out) {
    if (!n.IsSequence()) return text(n, key, out);
    std::string joined;
    for (const auto& item : n) {
      if (!item.IsScalar()) return error(item, key, "text");
      if (!joined.empty()) joined.push_back(',');
      joined += item.Scalar();
    }
    out = std::move(joined);
    return {};
  }

  Status setting(const Setting& row, const YAML::Node& n, std::string_view key, Config& cfg) {
    switch (row.kind) {
      case SettingKind::kText:
        return row.textAcceptsList ? textOrList(n, key, row.text(cfg))
                                   : text(n, key, row.text(cfg));
      case SettingKind::kList:
        return list(n, key, row.list(cfg));
      case SettingKind::kInteger:
        return integer(n, key, row.integer(cfg));
      case SettingKind::kFlag:
        return flag(n, key, row.flag(cfg));
    }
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

// Whether `key` heads a mapping of nested settings ("process_metrics").
bool isSection(std::string_view key) {
  for (const Setting& row : settings()) {
    if (row.yamlKey.size() > key.size() && row.yamlKey.starts_with(key) &&
        row.yamlKey[key.size()] == '.') {
      return true;
    }
  }
  return false;
}

// Decoding of one document: the first wrong value ends it, unless the notes
// ask to go on; unknown keys are only noted.
class DocumentDecoder {
 public:
  explicit DocumentDecoder(DecodeNotes* notes) : notes_(notes) {}

  Status document(const YAML::Node& root, Config& cfg) {
    if (root.IsNull()) return {};
    if (!root.IsMap()) return d_.error(root, "the configuration", "mapping");
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      const std::string& k = kv.first.Scalar();
      Status st;
      if (const Setting* row = settingForYamlKey(k)) {
        st = d_.setting(*row, kv.second, k, cfg);
      } else if (isSection(k)) {
        st = section(k, kv.second, cfg);
      } else {
        unknown("", k);
      }
      if (auto out = outcome(std::move(st)); !out) return out;
    }
    return {};
  }

 private:
  Status section(const std::string& name, const YAML::Node& n, Config& cfg) {
    if (n.IsNull()) return {};
    if (!n.IsMap()) return d_.error(n, name, "mapping");
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) continue;
      const std::string key = name + "." + kv.first.Scalar();
      if (const Setting* row = settingForYamlKey(key)) {
        if (auto st = outcome(d_.setting(*row, kv.second, key, cfg)); !st) return st;
      } else {
        unknown(name, kv.first.Scalar());
      }
    }
    return {};
  }

  // A wrong value fails the document, or with keepGoing is noted and passed.
  Status outcome(Status st) {
    if (st || notes_ == nullptr || !notes_->keepGoing) return st;
    notes_->errors.push_back(st.error().message());
    return {};
  }

  void unknown(const std::string& section, const std::string& key) {
    if (notes_ == nullptr) return;
    std::string message = unknownKeyMessage(section, key, knownKeys(section));
    if (std::find(notes_->unknownKeys.begin(), notes_->unknownKeys.end(), message) ==
        notes_->unknownKeys.end()) {
      notes_->unknownKeys.push_back(std::move(message));
    }
  }

  Decoder d_;
  DecodeNotes* notes_;
};

}  // namespace

std::vector<std::string> knownKeys(std::string_view section) {
  std::vector<std::string> out;
  for (const Setting& row : settings()) {
    std::string_view key = row.yamlKey;
    if (key.empty()) continue;
    if (!section.empty()) {
      if (key.size() <= section.size() || !key.starts_with(section) || key[section.size()] != '.')
        continue;
      key.remove_prefix(section.size() + 1);
    } else {
      key = key.substr(0, key.find('.'));
    }
    if (std::find(out.begin(), out.end(), key) == out.end()) out.emplace_back(key);
  }
  return out;
}

Result<Config> Load(const std::string& path, DecodeNotes* notes) {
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

  if (auto st = decodeYAML(buf.str(), cfg, notes); !st) return fail(st.error());
  loadEnv(cfg);
  return cfg;
}

Status decodeYAML(std::string_view text, Config& cfg, DecodeNotes* notes) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return DocumentDecoder(notes).document(root, cfg);
  } catch (const YAML::Exception& e) {
    return fail(std::string("yaml: ") + e.what());
  } catch (const std::exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace kavro::config
