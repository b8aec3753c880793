// Broker address forms: what the client dials, and which addresses can never
// connect (retried for ever) or are not addresses at all (given up at once).
#include "publish/mqtt_address.h"

#include <gtest/gtest.h>

namespace kavro::publish {
namespace {

using AddressKind = BrokerAddress::Kind;

TEST(BrokerAddress, Forms) {
  struct Case {
    std::string in;
    AddressKind kind;
    std::string uri;  // kOk: dialled URI; kUnsupported: the failure text
    bool tls;
  } cases[] = {
      {"tcp://broker.lan:1883", AddressKind::kOk, "tcp://broker.lan:1883", false},
      {"broker.lan:1883", AddressKind::kOk, "tcp://broker.lan:1883", false},
      {":1883", AddressKind::kOk, "tcp://127.0.0.1:1883", false},
      {"mqtt://10.0.0.5:1884", AddressKind::kOk, "tcp://10.0.0.5:1884", false},
      {"TCP://Host:1883", AddressKind::kOk, "tcp://Host:1883", false},
      {"tcp://[::1]:1883", AddressKind::kOk, "tcp://[::1]:1883", false},
      {"tcp://broker-1.lan:65535", AddressKind::kOk, "tcp://broker-1.lan:65535", false},
      {"SSL://192.168.1.10:8883", AddressKind::kOk, "ssl://192.168.1.10:8883", true},
      // Forms a URL parser rewrites: numbers that are IPv4 addresses, ports
      // with leading zeros.
      {"tcp://127.1:1883", AddressKind::kOk, "tcp://127.0.0.1:1883", false},
      {"tcp://0x7f.1:1883", AddressKind::kOk, "tcp://127.0.0.1:1883", false},
      {"tcp://b:01883", AddressKind::kOk, "tcp://b:1883", false},
      {"tcp://b:0", AddressKind::kOk, "tcp://b:0", false},
      {"tcp://1.2.3.04:1883", AddressKind::kOk, "tcp://1.2.3.4:1883", false},
      {"ssl://b:8883", AddressKind::kOk, "ssl://b:8883", true},
      {"tls://b:8883", AddressKind::kOk, "ssl://b:8883", true},
      {"tcps://b:8883", AddressKind::kOk, "ssl://b:8883", true},
      {"mqtts://b:8883", AddressKind::kOk, "ssl://b:8883", true},
      {"mqtt+ssl://b:8883", AddressKind::kOk, "ssl://b:8883", true},
      {"ws://b:8080", AddressKind::kOk, "ws://b:8080/", false},
      {"ws://b:8080/mqtt?x=1", AddressKind::kOk, "ws://b:8080/mqtt?x=1", false},
      {"wss://b:443/mqtt", AddressKind::kOk, "wss://b:443/mqtt", true},
      // Reachable forms the client library cannot dial: retried, never connect.
      {"http://b:80", AddressKind::kUnsupported, "unknown protocol", false},
      {"unix:///run/mosquitto.sock", AddressKind::kUnsupported, "unknown protocol", false},
      {"unix://sockhost", AddressKind::kUnsupported, "unknown protocol", false},
      {"tcp://b", AddressKind::kUnsupported, "missing port in address", false},
      {"b", AddressKind::kUnsupported, "missing port in address", false},
      // Not a URL at all.
      {"tcp://bad host:1883", AddressKind::kUnparsable, "", false},
      {"tcp://b:port", AddressKind::kUnparsable, "", false},
      {"tcp://b:99999", AddressKind::kUnparsable, "", false},
      {"://b:1883", AddressKind::kUnparsable, "", false},
      {"tcp://bad%zz:1883", AddressKind::kUnparsable, "", false},  // not an escape
      {"tcp://u:p%4@b:1883", AddressKind::kUnparsable, "", false},
      {"tcp://b:1883/%", AddressKind::kUnparsable, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = parseBrokerAddress(c.in);
    ASSERT_EQ(a.kind, c.kind);
    if (c.kind == AddressKind::kOk) {
      EXPECT_EQ(a.serverURI, c.uri);
      EXPECT_EQ(a.tls, c.tls);
    } else if (c.kind == AddressKind::kUnsupported) {
      EXPECT_EQ(a.failure, c.uri);
    }
  }
}

TEST(BrokerAddress, UserInfoIsTakenOutOfTheDialledAddress) {
  auto a = parseBrokerAddress("mqtts://al%40ice:s3cr%3At@b:8883");
  ASSERT_EQ(a.kind, AddressKind::kOk);
  EXPECT_EQ(a.serverURI, "ssl://b:8883");
  EXPECT_EQ(a.urlUser, "al@ice");
  EXPECT_EQ(a.urlPassword, "s3cr:t");
  auto ws = parseBrokerAddress("ws://u:p@b:8080/mqtt");
  EXPECT_EQ(ws.serverURI, "ws://b:8080/mqtt");
}

TEST(BrokerAddress, CredentialChoice) {
  struct Case {
    std::string url, cfgUser, cfgPass, user, pass;
  } cases[] = {
      {"tcp://b:1", "cfg", "cpw", "cfg", "cpw"},
      {"tcp://url:upw@b:1", "cfg", "cpw", "url", "upw"},
      {"tcp://url@b:1", "cfg", "cpw", "url", ""},  // the address's user comes without a password
      {"tcp://b:1", "", "cpw", "", ""},            // no user name: nothing is sent
      {"tcp://:upw@b:1", "cfg", "cpw", "cfg", "cpw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = chooseCredentials(parseBrokerAddress(c.url), c.cfgUser, c.cfgPass);
    EXPECT_EQ(got.user, c.user);
    EXPECT_EQ(got.password, c.pass);
  }
}

TEST(BrokerList, SingleAddressIsTakenAsItIsAndLongerListsKeepWhatCanBeDialled) {
  struct Case {
    std::vector<std::string> in;
    AddressKind primary;
    std::vector<std::string> uris;
    std::vector<size_t> skipped;
    bool anyTls;
  } cases[] = {
      {{"tcp://a:1883"}, AddressKind::kOk, {"tcp://a:1883"}, {}, false},
      {{"http://a:80"}, AddressKind::kUnsupported, {}, {}, false},
      {{"tcp://bad host:1"}, AddressKind::kUnparsable, {}, {}, false},
      {{}, AddressKind::kUnsupported, {}, {}, false},  // as an empty address always was
      {{"tcp://a:1883", "ssl://b:8883"}, AddressKind::kOk, {"tcp://a:1883", "ssl://b:8883"}, {}, true},
      {{"http://x:1", "tcp://bad host:1", "mqtts://b:8883"},
       AddressKind::kOk,
       {"ssl://b:8883"},
       {1, 2},
       true},
      {{"http://x:1", "tcp://bad host:1"}, AddressKind::kUnsupported, {}, {1, 2}, false},
      {{"tcp://bad host:1", "tcp://bad%zz:1"}, AddressKind::kUnparsable, {}, {1, 2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.empty() ? "(none)" : c.in.front() + " +" + std::to_string(c.in.size() - 1));
    auto got = parseBrokerList(c.in);
    EXPECT_EQ(got.primary.kind, c.primary);
    EXPECT_EQ(got.serverURIs, c.uris);
    EXPECT_EQ(got.skipped, c.skipped);
    EXPECT_EQ(got.anyTls, c.anyTls);
  }
  // The first usable address carries the credentials of the list.
  auto list = parseBrokerList({"http://x:1", "tcp://u:pw@a:1883", "tcp://v:pw2@b:1883"});
  EXPECT_EQ(list.primary.urlUser, "u");
}

}  // namespace
}  // namespace kavro::publish
