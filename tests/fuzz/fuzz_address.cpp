// The broker address comes from the configuration file, the environment or
// the command line. Any text must parse to an address or the unparsable
// outcome, and the password written into it must never reach a text the
// publisher hands on: the dialled URI (which the client library may show in
// its errors) or a log line.
//
// Each NUL in the input stands for a fixed secret, so the secret can land in
// any part of the address; the dialled URI and the log texts may show it only
// where it was written outside the password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "publish/mqtt_address.h"

namespace {

using kavro::publish::BrokerAddress;

constexpr std::string_view kSecret = "zq7secret";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t i = hay.find(needle); i != hay.npos; i = hay.find(needle, i + 1)) ++n;
  return n;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every %XX decoded, repeatedly, so no spelling of the secret slips by.
std::string decodeAll(std::string s) {
  for (int round = 0; round < 4; ++round) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    if (out == s) break;
    s = std::move(out);
  }
  return s;
}

// What the publisher logs or hands to the client library for `addr`.
std::string outwardText(const BrokerAddress& addr) {
  switch (addr.kind) {
    case BrokerAddress::Kind::kUnparsable:
      return "mqtt: initial connect failed: no servers defined to connect to";
    case BrokerAddress::Kind::kUnsupported:
      return addr.failure;
    case BrokerAddress::Kind::kOk:
      break;
  }
  return addr.serverURI;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string text;
  size_t planted = 0;
  for (char c : raw) {
    if (c == '\0') {
      text += "Zq7Secret";
      ++planted;
    } else {
      text.push_back(c);
    }
  }
  const BrokerAddress addr = kavro::publish::parseBrokerAddress(text);

  switch (addr.kind) {
    case BrokerAddress::Kind::kOk: {
      const std::string_view uri = addr.serverURI;
      const bool known = uri.starts_with("tcp://") || uri.starts_with("ssl://") ||
                         uri.starts_with("ws://") || uri.starts_with("wss://");
      if (!known || !addr.failure.empty()) std::abort();
      if (addr.tls != (uri.starts_with("ssl://") || uri.starts_with("wss://"))) std::abort();
      if (uri.find('@') < uri.find('/', uri.find("://") + 3)) std::abort();  // no user info
      break;
    }
    case BrokerAddress::Kind::kUnsupported:
      if (addr.failure.empty() || !addr.serverURI.empty()) std::abort();
      break;
    case BrokerAddress::Kind::kUnparsable:
      if (!addr.serverURI.empty() || !addr.urlUser.empty() || !addr.urlPassword.empty())
        std::abort();
      break;
  }

  const auto creds = kavro::publish::chooseCredentials(addr, "cfg-user", "cfg-pass");
  if (!addr.urlUser.empty() && (creds.user != addr.urlUser || creds.password != addr.urlPassword))
    std::abort();

  // The secret spelled out by the fuzzer itself would blur the count.
  std::string unplanted(raw);
  std::erase(unplanted, '\0');
  if (lower(decodeAll(unplanted)).find(kSecret) != std::string::npos) return 0;
  const size_t inPassword = count(lower(addr.urlPassword), kSecret);
  if (inPassword == 0) return 0;
  if (count(lower(outwardText(addr)), kSecret) > planted - inPassword) std::abort();
  return 0;
}
