#include "publish/mqtt_address.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <optional>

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

}  // namespace

BrokerAddress parseBrokerAddress(std::string_view brokerURL) {
  if (!validEscapes(brokerURL)) return {};
  std::string text(brokerURL);
  if (text.find("://") == std::string::npos) {
    if (text.starts_with(":")) text.insert(0, "127.0.0.1");
    text.insert(0, "tcp://");
  }

  BrokerAddress out;
  platform::CurlLease lease;  // outlives the URL handle below
  UrlHandle url(curl_url());
  if (!url) return out;
  // Unknown schemes must still parse (they fail later, at each attempt), and
  // "unix:///path" has no authority at all.
  const unsigned setFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY;
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), setFlags) != CURLUE_OK) return out;

  auto scheme = part(url.get(), CURLUPART_SCHEME);
  if (!scheme) return out;
  for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out.urlUser = part(url.get(), CURLUPART_USER, CURLU_URLDECODE).value_or("");
  out.urlPassword = part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");

  const Transport transport = transportOf(*scheme);
  auto host = part(url.get(), CURLUPART_HOST);
  auto port = part(url.get(), CURLUPART_PORT);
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
      std::string path = part(url.get(), CURLUPART_PATH).value_or("/");
      if (auto query = part(url.get(), CURLUPART_QUERY)) path += "?" + *query;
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
