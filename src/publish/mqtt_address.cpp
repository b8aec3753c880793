#include "publish/mqtt_address.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/lazy_libs.h"

namespace kavro::publish {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

enum class Transport { kTcp, kTls, kWs, kWss, kNone };

Transport transportOf(const std::string& scheme) {
  if (scheme == "tcp" || scheme == "mqtt") return Transport::kTcp;
  if (scheme == "ssl" || scheme == "tls" || scheme == "tcps" || scheme == "mqtts" ||
      scheme == "mqtt+ssl") {
    return Transport::kTls;
  }
  if (scheme == "ws") return Transport::kWs;
  if (scheme == "wss") return Transport::kWss;
  return Transport::kNone;
}

// Go's URL parser refuses a '%' that does not start two hex digits, and so
// does the agent: such a text is not a URL at all.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

// The parts of an address that decide what is dialled.
struct Parts {
  std::string scheme;
  std::string user, password;
  std::optional<std::string> host, port, path, query;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A dotted IPv4 address, as its parser would print it again: four decimal
// numbers up to 255 without leading zeros.
bool canonicalIPv4(std::string_view h) {
  int parts = 0;
  size_t i = 0;
  while (i <= h.size()) {
    size_t end = h.find('.', i);
    if (end == std::string_view::npos) end = h.size();
    std::string_view p = h.substr(i, end - i);
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int v = 0;
    for (char c : p) {
      if (!isDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

// A host name that no URL parser reads as a number: labels of letters,
// digits and '-', at least one of them starting with a letter.
bool plainHostName(std::string_view h) {
  bool letterLabel = false;
  size_t i = 0;
  while (i <= h.size()) {
    size_t end = h.find('.', i);
    if (end == std::string_view::npos) end = h.size();
    std::string_view label = h.substr(i, end - i);
    if (label.empty()) return false;
    for (char c : label) {
      if (!isAlpha(c) && !isDigit(c) && c != '-') return false;
    }
    letterLabel = letterLabel || isAlpha(label[0]);
    i = end + 1;
  }
  return letterLabel;
}

// "scheme://host:port" with a known scheme, a plain host name or dotted IPv4
// address and a port of 1 to 65535, nothing else: the form nearly every
// configuration uses, read here without libcurl, whose loading maps (and
// leaves mapped) the TLS and authentication libraries it depends on. Any
// other text goes to libcurl's parser, which reads these forms alike.
std::optional<Parts> simpleForm(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(text.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (transportOf(scheme) == Transport::kNone) return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, colon);
  std::string_view port = rest.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port[0] == '0') return std::nullopt;
  long n = 0;
  for (char c : port) {
    if (!isDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > 65535) return std::nullopt;
  if (!canonicalIPv4(host) && !plainHostName(host)) return std::nullopt;
  Parts p;
  p.scheme = std::move(scheme);
  p.host = std::string(host);
  p.port = std::string(port);
  return p;
}

std::optional<Parts> curlForm(const std::string& text) {
  platform::CurlLease lease;  // outlives the URL handle below
  UrlHandle url(curl_url());
  if (!url) return std::nullopt;
  // Unknown schemes must still parse (they fail later, at each attempt), and
  // "unix:///path" has no authority at all.
  const unsigned setFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY;
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), setFlags) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  Parts p;
  p.scheme = std::move(*scheme);
  for (char& c : p.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  p.user = part(url.get(), CURLUPART_USER, CURLU_URLDECODE).value_or("");
  p.password = part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
  p.host = part(url.get(), CURLUPART_HOST);
  p.port = part(url.get(), CURLUPART_PORT);
  p.path = part(url.get(), CURLUPART_PATH);
  p.query = part(url.get(), CURLUPART_QUERY);
  return p;
}

}  // namespace

BrokerAddress parseBrokerAddress(std::string_view brokerURL) {
  if (!validEscapes(brokerURL)) return {};
  std::string text(brokerURL);
  if (text.find("://") == std::string::npos) {
    if (text.starts_with(":")) text.insert(0, "127.0.0.1");
    text.insert(0, "tcp://");
  }

  BrokerAddress out;
  auto parts = simpleForm(text);
  if (!parts) parts = curlForm(text);
  if (!parts) return out;
  out.urlUser = parts->user;
  out.urlPassword = parts->password;

  const Transport transport = transportOf(parts->scheme);
  const auto& host = parts->host;
  const auto& port = parts->port;
  out.kind = BrokerAddress::Kind::kUnsupported;
  if (transport == Transport::kNone) {
    out.failure = "unknown protocol";
    return out;
  }
  if (!host || host->empty()) {
    out.failure = "missing host in address";
    return out;
  }
  if (!port) {
    // The client library would quietly fill in 1883; the address must say.
    out.failure = "missing port in address";
    return out;
  }

  out.kind = BrokerAddress::Kind::kOk;
  const std::string hostPort = *host + ":" + *port;
  switch (transport) {
    case Transport::kTcp:
      out.serverURI = "tcp://" + hostPort;
      break;
    case Transport::kTls:
      out.serverURI = "ssl://" + hostPort;
      out.tls = true;
      break;
    case Transport::kWs:
    case Transport::kWss: {
      std::string path = parts->path.value_or("/");
      if (parts->query) path += "?" + *parts->query;
      out.tls = transport == Transport::kWss;
      out.serverURI = (out.tls ? "wss://" : "ws://") + hostPort + path;
      break;
    }
    case Transport::kNone:
      break;
  }
  return out;
}

BrokerList parseBrokerList(const std::vector<std::string>& brokerURLs) {
  BrokerList out;
  if (brokerURLs.size() <= 1) {
    out.primary = parseBrokerAddress(brokerURLs.empty() ? std::string_view() : brokerURLs[0]);
    if (out.primary.kind == BrokerAddress::Kind::kOk) {
      out.serverURIs.push_back(out.primary.serverURI);
      out.anyTls = out.primary.tls;
    }
    return out;
  }
  std::optional<BrokerAddress> firstUsable, firstUnsupported;
  for (size_t i = 0; i < brokerURLs.size(); ++i) {
    BrokerAddress a = parseBrokerAddress(brokerURLs[i]);
    if (a.kind != BrokerAddress::Kind::kOk) {
      out.skipped.push_back(i + 1);
      if (a.kind == BrokerAddress::Kind::kUnsupported && !firstUnsupported) {
        firstUnsupported = std::move(a);
      }
      continue;
    }
    out.serverURIs.push_back(a.serverURI);
    out.anyTls = out.anyTls || a.tls;
    if (!firstUsable) firstUsable = std::move(a);
  }
  if (firstUsable) {
    out.primary = std::move(*firstUsable);
  } else if (firstUnsupported) {
    out.primary = std::move(*firstUnsupported);
  }
  return out;
}

mqtt::Endpoint endpointOf(std::string_view uri) {
  mqtt::Endpoint ep;
  const size_t sep = uri.find("://");
  const std::string_view scheme = uri.substr(0, sep);
  if (scheme == "ssl") ep.kind = mqtt::Endpoint::Kind::kTls;
  if (scheme == "ws") ep.kind = mqtt::Endpoint::Kind::kWs;
  if (scheme == "wss") ep.kind = mqtt::Endpoint::Kind::kWss;
  std::string_view rest = sep == std::string_view::npos ? uri : uri.substr(sep + 3);
  const size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    ep.path = std::string(rest.substr(slash));
    rest = rest.substr(0, slash);
  }
  const size_t colon = rest.rfind(':');
  ep.host = std::string(rest.substr(0, colon));
  unsigned port = 0;
  for (char c : rest.substr(colon == std::string_view::npos ? rest.size() : colon + 1)) {
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  ep.port = static_cast<uint16_t>(port);
  return ep;
}

Credentials chooseCredentials(const BrokerAddress& addr, const std::string& cfgUser,
                              const std::string& cfgPassword) {
  Credentials c;
  if (!addr.urlUser.empty()) {
    c.user = addr.urlUser;
    c.password = addr.urlPassword;
  } else if (!cfgUser.empty()) {
    c.user = cfgUser;
    c.password = cfgPassword;
  }
  return c;
}

}  // namespace kavro::publish
