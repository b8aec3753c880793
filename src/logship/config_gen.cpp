// Builds the Vector document line by line. The layout is fixed text on
// purpose: Vector's operators and our golden tests both read it, so every
// key, indent and blank line stays where it is.
#include "logship/config_gen.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <vector>

#include "config/redact.h"
#include "wire/utf8.h"

namespace kavro::logship {

Platform hostPlatform() {
#ifdef _WIN32
  return Platform::Windows;
#else
  return Platform::Linux;
#endif
}

// ---------------------------------------------------------------- paths

namespace {

bool isSep(Platform p, char c) { return c == '/' || (p == Platform::Windows && c == '\\'); }

// Length of a Windows volume prefix: "C:" or "\\host\share".
size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (path.size() >= 3 && sep(path[0]) && sep(path[1]) && !sep(path[2]) && path[2] != '.') {
    size_t n = 3;
    while (n < path.size() && !sep(path[n])) ++n;  // host
    if (n + 1 < path.size() && !sep(path[n + 1])) {
      ++n;
      while (n < path.size() && !sep(path[n])) ++n;  // share
      return n;
    }
  }
  return 0;
}

}  // namespace

std::string cleanPath(Platform p, std::string_view path) {
  const char sep = p == Platform::Windows ? '\\' : '/';
  std::string vol;
  if (p == Platform::Windows) {
    size_t n = volumeLength(path);
    vol.assign(path.substr(0, n));
    for (char& c : vol) {
      if (c == '/') c = '\\';
    }
    path.remove_prefix(n);
    if (path.empty() && n > 2) return vol;  // a bare UNC share
  }
  const bool rooted = !path.empty() && isSep(p, path.front());
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && !isSep(p, path[j])) ++j;
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = vol;
  if (rooted) out.push_back(sep);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(sep);
    out.append(parts[k]);
  }
  if (parts.empty() && !rooted) out.push_back('.');
  return out;
}

std::string joinPath(Platform p, std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return cleanPath(p, name);
  if (name.empty()) return cleanPath(p, dir);
  std::string joined(dir);
  joined.push_back(p == Platform::Windows ? '\\' : '/');
  joined.append(name);
  return cleanPath(p, joined);
}

// ---------------------------------------------------------------- values

std::string dockerHostValue(std::string_view socket) {
  if (socket.find("://") == std::string_view::npos && !socket.empty() &&
      (socket.front() == '/' || socket.front() == '.')) {
    return "unix://" + std::string(socket);
  }
  return std::string(socket);
}

std::string ingestAddress(const config::Config& cfg) {
  if (!cfg.LoggingSinkURL.empty()) return cfg.LoggingSinkURL;
  // The host comes after any user:password@: the broker's credentials are no
  // part of the sink's address, and a user name read as the host would send
  // every log line and the key to whatever that name resolves to.
  const std::vector<std::string> brokers = config::shownAddresses(cfg.BrokerURL);
  std::string_view broker = brokers.empty() ? std::string_view() : std::string_view(brokers[0]);
  std::string host = "localhost";
  size_t scheme = broker.find("://");
  if (scheme != std::string_view::npos) {
    std::string_view rest = broker.substr(scheme + 3);
    size_t end;
    if (!rest.empty() && rest.front() == '[') {
      // A bracketed IPv6 literal keeps its brackets; its colons are no port.
      size_t close = rest.find(']');
      end = close == std::string_view::npos ? rest.size() : close + 1;
    } else {
      end = rest.find(':');
      if (end == std::string_view::npos) end = rest.size();
    }
    if (end > 0) host.assign(rest.substr(0, end));
  }
  return fmt::format("http://{}/api/logs/ingest", host);
}

namespace {

// localhost, 127.0.0.0/8 and [::1]: what never leaves the machine.
bool loopbackHost(std::string_view host) {
  std::string lower;
  for (char c : host) lower.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  if (lower == "localhost" || lower == "[::1]") return true;
  if (!lower.starts_with("127.")) return false;
  int dots = 0;
  for (char c : lower) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

std::optional<std::string> sinkWarning(const config::Config& cfg) {
  if (cfg.LoggingAPIKey.empty() || !cfg.LoggingSinkURL.empty()) return std::nullopt;
  const std::string address = ingestAddress(cfg);
  constexpr std::string_view kScheme = "http://";
  std::string_view host = std::string_view(address).substr(kScheme.size());
  host = host.substr(0, host.find('/'));
  if (loopbackHost(host)) return std::nullopt;
  return fmt::format(
      "logging: warning: the log sink {} is derived from broker_url and is plain HTTP: the "
      "logging_api_key and every log line cross the network unencrypted; set logging_sink_url "
      "to an https:// address",
      address);
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or returns -1 (and advances one byte) for a malformed sequence.
int32_t nextCodePoint(std::string_view s, size_t& i) {
  char32_t cp = 0;
  const size_t len = wire::decodeUtf8(s, i, cp);
  if (len == 0) {
    ++i;
    return -1;
  }
  i += len;
  return static_cast<int32_t>(cp);
}

// Characters that are invisible, reorder text or act as line breaks in some
// YAML reader: written as escapes so the document shows what it holds.
bool nonPrintable(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp >= 0x80 && cp <= 0x9F) return true;
  if (cp == 0xAD) return true;
  if (cp >= 0x200B && cp <= 0x200F) return true;
  if (cp >= 0x2028 && cp <= 0x202E) return true;
  if (cp >= 0x2060 && cp <= 0x2069) return true;
  if (cp == 0xFEFF) return true;
  if ((cp & 0xFFFE) == 0xFFFE) return true;  // the non-characters of every plane
  if (cp >= 0xE0000 && cp <= 0xE007F) return true;
  return false;
}

void appendEscape(std::string& out, int32_t cp) {
  switch (cp) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    out += fmt::format("\\x{:02x}", cp);
  } else if (cp <= 0xFFFF) {
    out += fmt::format("\\u{:04x}", cp);
  } else {
    out += fmt::format("\\U{:08x}", cp);
  }
}

bool isSpecialWord(std::string_view s) {
  static constexpr std::array<std::string_view, 10> kWords = {"null", "~",  "true", "false", "yes",
                                                              "no",   "on", "off",  "y",     "n"};
  std::string lower;
  for (char c : s) lower.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  for (auto w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

// Text a YAML resolver might take for a number (int, float, .inf, .nan).
bool looksNumeric(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') ++i;
  if (i < s.size() && s[i] >= '0' && s[i] <= '9') return true;
  std::string rest;
  for (char c : s.substr(i)) rest.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  return s.substr(0, i).ends_with('.') && (rest == "inf" || rest == "nan");
}

bool plainIsSafe(std::string_view s) {
  if (s.empty() || isSpecialWord(s) || looksNumeric(s)) return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@` \t";
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  if (s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return false;
  }
  for (size_t i = 0; i < s.size();) {
    int32_t cp = nextCodePoint(s, i);
    if (cp < 0 || nonPrintable(cp) || cp == '"') return false;
  }
  return true;
}

std::string doubleDollars(std::string_view s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '$') out.push_back('$');
  }
  return out;
}

}  // namespace

bool vectorInterpolates(Platform p) { return p == Platform::Linux; }

std::string yamlQuotedBody(std::string_view s, bool doubleDollar) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    int32_t cp = nextCodePoint(s, i);
    if (cp < 0) {
      // A byte that is no UTF-8 cannot stand in the document as it is.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '"') {
      out += "\\\"";
    } else if (cp == '$' && doubleDollar) {
      out += "$$";
    } else if (nonPrintable(cp)) {
      appendEscape(out, cp);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::string yamlScalar(std::string_view s, bool doubleDollar) {
  if (plainIsSafe(s)) return doubleDollar ? doubleDollars(s) : std::string(s);
  return "\"" + yamlQuotedBody(s, doubleDollar) + "\"";
}

// ---------------------------------------------------------------- document

namespace {

enum class Kind { EventLog, Docker, Files };

struct KindNames {
  std::string_view source;     // component name of the source
  std::string_view type;       // Vector source type
  std::string_view transform;  // component name of the remap transform
  std::string_view workload;   // word written to .workload
};

KindNames namesFor(Kind k, Platform p) {
  switch (k) {
    case Kind::EventLog:
      // Vector has no Windows Event Log source outside Windows; the journal
      // is the system log there.
      if (p == Platform::Linux) return {"journald", "journald", "normalize_journald", "journald"};
      return {"windows_eventlog", "windows_event_log", "normalize_windows_eventlog",
              "windows_eventlog"};
    case Kind::Docker:
      return {"docker", "docker_logs", "normalize_docker", "docker"};
    case Kind::Files:
      break;
  }
  return {"files", "file", "normalize_file", "file"};
}

// One VRL program as lines without indentation; the writer indents them.
std::vector<std::string> program(Kind k, Platform p) {
  const std::string workload(namesFor(k, p).workload);
  std::vector<std::string> l = {
      "# Timestamp",
      "ts_candidates = compact([.timestamp, .ts, .time])",
      ".ts = ts_candidates[0]",
      "if is_null(.ts) { .ts = now() }",
      "if is_timestamp(.ts) { .ts = to_string!(.ts) }",
      "# Message",
      "if exists(.message) {",
      "  .message = to_string!(.message)",
      "} else {",
      "  .message = \"\"",
      "}",
  };
  auto add = [&l](std::initializer_list<std::string> more) { l.insert(l.end(), more); };
  if (k == Kind::Docker) {
    add({"# Stream (stdout/stderr)", "if exists(.stream) { .stream = to_string!(.stream) }"});
  }
  add({"# Workload (top-level + meta)", ".workload = \"" + workload + "\"", ".meta = {}",
       ".meta.workload = \"" + workload + "\"", "# Host"});
  if (k == Kind::Files) {
    add({".meta.host = get_hostname() ?? \"unknown\""});
  } else {
    add({"if exists(.host) {", "  .meta.host = to_string!(.host)", "} else {",
         "  .meta.host = get_hostname() ?? \"unknown\"", "}"});
  }
  switch (k) {
    case Kind::EventLog:
      if (p == Platform::Windows) {
        add({"# Channel/Provider in meta",
             "if exists(.channel) { .meta.channel = to_string!(.channel) }",
             "if exists(.provider_name) { .meta.provider = to_string!(.provider_name) }"});
      }
      add({"# Level mapping", "if exists(.level) {", "  lvl = to_string!(.level)",
           "  .level = downcase(lvl)", "}"});
      break;
    case Kind::Docker:
      add({"# Container name + image in meta", "if exists(.container_name) {",
           "  .meta.container = to_string!(.container_name)", "} else if exists(.container) {",
           "  .meta.container = to_string!(.container)", "}", "if exists(.image) {",
           "  .meta.image = to_string!(.image)", "} else if exists(.container_image) {",
           "  .meta.image = to_string!(.container_image)", "}", "# Container id kept as non-meta",
           "if exists(.container_id) { .container_id = to_string!(.container_id) }",
           "# Optional level passthrough", "if exists(.level) { .level = to_string!(.level) }"});
      break;
    case Kind::Files:
      add({"# File path in meta", "if exists(.file) { .meta.file = to_string!(.file) }"});
      break;
  }
  return l;
}

class Doc {
 public:
  void line(int indent, std::string_view text) {
    out_.append(static_cast<size_t>(indent), ' ');
    out_.append(text);
    out_.push_back('\n');
  }
  void blank() { out_.push_back('\n'); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// "key: value", or "key:" alone when there is no value to write.
std::string keyValue(std::string_view key, std::string_view rawValue, bool doubleDollar) {
  if (rawValue.empty()) return std::string(key) + ":";
  return fmt::format("{}: {}", key, yamlScalar(rawValue, doubleDollar));
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (nextCodePoint(s, i) < 0) return false;
  }
  return true;
}

// YAML text is Unicode: a byte that is no UTF-8 could only be written as an
// escape that Vector reads as a different character, so the file pattern,
// address or key it shipped would silently not be the configured one.
Status checkUtf8(const config::Config& cfg, bool docker) {
  auto bad = [](std::string_view key) { return fail(fmt::format("{} is not valid UTF-8", key)); };
  if (!validUtf8(cfg.VectorDataDir)) return bad("vector_data_dir");
  if (docker && !validUtf8(cfg.DockerSocket)) return bad("docker_socket");
  for (const std::string& f : cfg.LoggingFiles) {
    if (!validUtf8(f)) return bad("logging_files");
  }
  if (!validUtf8(ingestAddress(cfg)))
    return bad(cfg.LoggingSinkURL.empty() ? "broker_url" : "logging_sink_url");
  if (!validUtf8(cfg.LoggingAPIKey)) return bad("logging_api_key");
  return {};
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

Result<std::string> GenerateConfig(const config::Config& cfg, Platform target, bool display) {
  const bool dollars = vectorInterpolates(target);
  Doc doc;
  doc.line(0, keyValue("data_dir", joinPath(target, cfg.VectorDataDir, "data"), dollars));
  doc.blank();
  doc.line(0, "sources:");

  bool chosen[3] = {false, false, false};
  auto writeSource = [&](Kind k) {
    const KindNames n = namesFor(k, target);
    doc.line(2, fmt::format("{}:", n.source));
    doc.line(4, fmt::format("type: {}", n.type));
    if (k == Kind::EventLog && target == Platform::Windows) {
      doc.line(4, "channels: [\"System\", \"Application\", \"Security\"]");
    } else if (k == Kind::Docker) {
      doc.line(4, keyValue("docker_host", dockerHostValue(cfg.DockerSocket), dollars));
    }
  };
  std::string_view list = cfg.EnableLogging;
  while (true) {
    size_t comma = list.find(',');
    std::string piece = trim(list.substr(0, comma));
    int kind = piece == "windows_eventlog" || piece == "journald" ? 0 : piece == "docker" ? 1 : -1;
    if (kind >= 0 && !chosen[kind]) {
      chosen[kind] = true;
      writeSource(static_cast<Kind>(kind));
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (!cfg.LoggingFiles.empty()) {
    chosen[2] = true;
    writeSource(Kind::Files);
    std::string include = "include: [";
    for (size_t i = 0; i < cfg.LoggingFiles.size(); ++i) {
      if (i > 0) include += ", ";
      include += "\"" + yamlQuotedBody(cfg.LoggingFiles[i], dollars) + "\"";
    }
    doc.line(4, include + "]");
    doc.line(4, "read_from: beginning");
  }
  if (!chosen[0] && !chosen[1] && !chosen[2]) return fail("no valid logging sources enabled");
  if (auto st = checkUtf8(cfg, chosen[1]); !st) return fail(st.error());

  doc.blank();
  doc.line(0, "transforms:");
  for (Kind k : {Kind::EventLog, Kind::Docker, Kind::Files}) {
    if (!chosen[static_cast<int>(k)]) continue;
    const KindNames n = namesFor(k, target);
    doc.line(2, fmt::format("{}:", n.transform));
    doc.line(4, "type: remap");
    doc.line(4, fmt::format("inputs: [{}]", n.source));
    doc.line(4, "source: |");
    for (const std::string& stmt : program(k, target)) doc.line(6, stmt);
  }

  doc.blank();
  doc.line(0, "sinks:");
  doc.line(2, "kavro_ingest:");
  doc.line(4, "type: http");
  doc.line(4, "inputs:");
  for (Kind k : {Kind::EventLog, Kind::Docker, Kind::Files}) {
    if (chosen[static_cast<int>(k)])
      doc.line(6, fmt::format("- {}", namesFor(k, target).transform));
  }
  doc.line(4, keyValue("uri", ingestAddress(cfg), dollars));
  doc.line(4, "method: post");
  doc.line(4, "encoding:");
  doc.line(6, "codec: json");
  doc.line(4, "framing:");
  doc.line(6, "method: newline_delimited");
  doc.line(4, "buffer:");
  doc.line(6, "type: disk");
  doc.line(6, "max_size: 536870912 # 512MB");
  doc.line(6, "when_full: drop_newest");
  if (!cfg.LoggingAPIKey.empty()) {
    const std::string key =
        display ? std::string(kKeyMask) : yamlQuotedBody(cfg.LoggingAPIKey, dollars);
    doc.line(4, "request:");
    doc.line(6, "headers:");
    doc.line(8, fmt::format("Authorization: \"Bearer {}\"", key));
  }
  return doc.take();
}

}  // namespace kavro::logship
