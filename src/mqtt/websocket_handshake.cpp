#include "mqtt/websocket_handshake.h"

#include <algorithm>

#include "mqtt/base64.h"
#include "mqtt/sha1.h"

namespace kavro::mqtt {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value names `token`, in any case.
bool listHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (equalsIgnoringCase(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The server's words, fit for a log line: printable ASCII, kept short.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text.substr(0, 64)) out += c >= 0x20 && c < 0x7F ? c : '?';
  if (text.size() > 64) out += "...";
  return out + "\"";
}

UpgradeOutcome failed(std::string why) {
  return {UpgradeOutcome::Kind::kError, 0, "websocket upgrade failed: " + why};
}

}  // namespace

std::string hostHeader(std::string_view host, uint16_t port, bool tls) {
  std::string h(host);
  if (port != (tls ? 443 : 80)) h += ":" + std::to_string(port);
  return h;
}

bool safeInRequest(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

std::string upgradeRequest(std::string_view hostHeaderValue, std::string_view path,
                           std::string_view key) {
  std::string r;
  r.reserve(256);
  r.append("GET ").append(path.empty() ? "/" : path).append(" HTTP/1.1\r\n");
  r.append("Host: ").append(hostHeaderValue).append("\r\n");
  r.append("Upgrade: websocket\r\nConnection: Upgrade\r\n");
  r.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  r.append("Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n");
  return r;
}

std::string acceptFor(std::string_view key) {
  std::string text(key);
  text += kGuid;
  const Sha1Digest d = sha1(text);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

UpgradeOutcome parseUpgradeResponse(std::string_view received, std::string_view key) {
  const size_t end = received.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > kMaxUpgradeResponse) {
    if (received.size() >= kMaxUpgradeResponse) return failed("the server's answer is too long");
    return {};
  }
  std::string_view head = received.substr(0, end + 2);  // every line ends in CRLF

  // "HTTP/1.1 101 Switching Protocols"
  const size_t eol = head.find("\r\n");
  const std::string_view status = head.substr(0, eol);
  head.remove_prefix(eol + 2);
  if (!status.starts_with("HTTP/1.") || status.size() < 12 || status[8] != ' ' ||
      !std::all_of(status.begin() + 9, status.begin() + 12,
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      (status.size() > 12 && status[12] != ' ')) {
    return failed("the server's answer is not HTTP: " + quoted(status));
  }
  const std::string_view code = status.substr(9, 3);
  if (code != "101") {
    return {UpgradeOutcome::Kind::kError, 0,
            "websocket upgrade refused: HTTP " + std::string(code)};
  }

  bool upgrade = false, connection = false, accepted = false;
  const std::string expected = acceptFor(key);
  while (!head.empty()) {
    const size_t lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return failed("a malformed header line " + quoted(line));
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Upgrade")) {
      upgrade = upgrade || listHas(value, "websocket");
    } else if (equalsIgnoringCase(name, "Connection")) {
      connection = connection || listHas(value, "upgrade");
    } else if (equalsIgnoringCase(name, "Sec-WebSocket-Accept")) {
      if (value != expected)
        return failed("the server's Sec-WebSocket-Accept does not match the key");
      accepted = true;
    } else if (equalsIgnoringCase(name, "Sec-WebSocket-Protocol")) {
      if (value != "mqtt") return failed("the server chose the subprotocol " + quoted(value));
    } else if (equalsIgnoringCase(name, "Sec-WebSocket-Extensions")) {
      if (!value.empty()) return failed("the server chose extensions that were not offered");
    }
  }
  if (!upgrade) return failed("the answer has no \"Upgrade: websocket\"");
  if (!connection) return failed("the answer has no \"Connection: Upgrade\"");
  if (!accepted) return failed("the answer has no Sec-WebSocket-Accept");
  return {UpgradeOutcome::Kind::kOk, end + 4, {}};
}

}  // namespace kavro::mqtt
