// Turns the configured broker address into what the MQTT client dials and
// the credentials it sends. Pure functions; safe from any thread.
//
// Accepted forms: "host:port" and ":port" (tcp assumed, 127.0.0.1 for a bare
// port) and URLs whose scheme picks the transport: tcp/mqtt (plain TCP),
// ssl/tls/tcps/mqtts/mqtt+ssl (TLS), ws/wss (WebSocket). The port is
// required. Anything else that still parses as a URL (including "unix",
// which the client library cannot dial) is kept as `Unsupported`: every
// connection attempt fails and is retried. A text that is not a URL at all
// is `Unparsable`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mqtt/transport.h"

namespace kavro::publish {

struct BrokerAddress {
  enum class Kind { kOk, kUnsupported, kUnparsable };
  Kind kind = Kind::kUnparsable;
  // For kOk: the URI handed to the client, without any user info.
  std::string serverURI;
  bool tls = false;
  // For kUnsupported: why each connection attempt fails.
  std::string failure;
  // User info written in the address (decoded); empty when absent.
  std::string urlUser;
  std::string urlPassword;
};

BrokerAddress parseBrokerAddress(std::string_view brokerURL);

// Several addresses, tried in order at each connection attempt. A single
// address is taken exactly as parseBrokerAddress gives it. In a longer list,
// addresses that cannot be dialled are left out (`skipped` holds their
// 1-based positions); `primary` is the first usable one, or when none is
// usable the first unsupported one, else the unparsable outcome.
struct BrokerList {
  BrokerAddress primary;
  std::vector<std::string> serverURIs;  // usable addresses, in order
  std::vector<size_t> skipped;
  bool anyTls = false;
};

BrokerList parseBrokerList(const std::vector<std::string>& brokerURLs);

struct Credentials {
  std::string user;  // empty: send no credentials at all
  std::string password;
};

// What the transport dials for a serverURI of a usable address
// ("ssl://host:8883", "ws://[::1]:9001/mqtt").
mqtt::Endpoint endpointOf(std::string_view serverURI);

// A user name in the address wins over the configured pair (its password
// comes along, even when empty); no user name means no password either.
Credentials chooseCredentials(const BrokerAddress& addr, const std::string& cfgUser,
                              const std::string& cfgPassword);

}  // namespace kavro::publish
