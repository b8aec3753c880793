// The TLS streams (tls and wss) against a real mosquitto: a refused broker
// certificate fails the handshake in the words an operator can act on, and
// a client certificate is presented when the broker asks for one.
#include <gtest/gtest.h>

#include "mqtt/transport.h"
#include "support/mosquitto_fixture.h"
#include "support/stream_driver.h"
#include "support/subprocess.h"
#include "support/test_pki.h"

namespace kavro::mqtt {
namespace {

using namespace std::chrono_literals;
using testing::connectPacket;
using testing::exchange;
using testing::kConnack;
using testing::Mosquitto;

// Opens `ep` and exchanges CONNECT and CONNACK; "" when that worked, else
// the first error on the way.
std::string connectThrough(const Endpoint& ep, const TlsOptions& tls) {
  auto stream = openStream(ep, &tls, SteadyClock::now() + 10s);
  if (!stream) return stream.error().message();
  IoResult r = testing::openStream(**stream);
  if (r.status != IoStatus::kOk) return r.error.empty() ? "not open" : r.error;
  auto x = exchange(**stream, connectPacket("kavro-transport-tls"), 4);
  if (x.last.status != IoStatus::kOk) return x.last.error.empty() ? "no answer" : x.last.error;
  return x.received == kConnack ? "" : "not a CONNACK";
}

Endpoint tlsTo(const std::string& host, int port) {
  return {Endpoint::Kind::kTls, host, static_cast<uint16_t>(port)};
}
Endpoint wssTo(const std::string& host, int port) {
  return {Endpoint::Kind::kWss, host, static_cast<uint16_t>(port), "/mqtt"};
}

TEST(TransportTls, ARefusedCertificateIsNamed) {
  testing::TempDir dir;
  testing::TestCA other(dir.path(), "other");
  Mosquitto broker({.tls = true, .tlsHostName = "localhost", .websockets = true});
  ASSERT_TRUE(broker.start()) << broker.error();
  Mosquitto elsewhere({.tls = true, .tlsHostName = "broker.test"});
  ASSERT_TRUE(elsewhere.start()) << elsewhere.error();
  const TlsOptions trusted{.caFile = broker.caFile()};
  const TlsOptions wrongCa{.caFile = other.caFile()};

  const struct {
    const char* name;
    Endpoint ep;
    TlsOptions tls;
    std::string error;
  } cases[] = {
      {"trusted", tlsTo("localhost", broker.tlsPort()), trusted, ""},
      {"another CA", tlsTo("localhost", broker.tlsPort()), wrongCa,
       "tls handshake failed: unknown CA"},
      {"another CA under websocket", wssTo("localhost", broker.wssPort()), wrongCa,
       "tls handshake failed: unknown CA"},
      {"another name", tlsTo("localhost", elsewhere.tlsPort()),
       TlsOptions{.caFile = elsewhere.caFile()}, "tls handshake failed: host name mismatch"},
      {"an address the certificate does not name", tlsTo("127.0.0.1", broker.tlsPort()), trusted,
       "tls handshake failed: host name mismatch"},
      {"no checks: another CA and an address", tlsTo("127.0.0.1", broker.tlsPort()),
       TlsOptions{.caFile = other.caFile(), .verify = false}, ""},
      {"no checks under websocket", wssTo("127.0.0.1", broker.wssPort()),
       TlsOptions{.verify = false}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectThrough(c.ep, c.tls), c.error) << c.name;
  }
}

TEST(TransportTls, AClientCertificateIsPresentedWhenGiven) {
  testing::TempDir dir;
  testing::TestCA clients(dir.path(), "clients");
  const testing::CertPair device = clients.client("kavro-device");
  Mosquitto broker({.tls = true,
                    .tlsHostName = "localhost",
                    .requireCertificate = true,
                    .clientCAFile = clients.caFile(),
                    .websockets = true});
  ASSERT_TRUE(broker.start()) << broker.error();
  const TlsOptions with{.caFile = broker.caFile(), .certFile = device.cert, .keyFile = device.key};
  EXPECT_EQ(connectThrough(tlsTo("localhost", broker.tlsPort()), with), "");
  EXPECT_EQ(connectThrough(wssTo("localhost", broker.wssPort()), with), "");
  // TLS 1.3 refuses after the client's side of the handshake, at the
  // first read: still the handshake's failure.
  EXPECT_EQ(connectThrough(tlsTo("localhost", broker.tlsPort()), {.caFile = broker.caFile()}),
            "tls handshake failed: the broker requires a client certificate");
}

TEST(TransportTls, UnusableSettingsFailAtOpen) {
  testing::TempDir dir;
  const std::string notPem = dir.file("not.pem", "hello\n");
  const TlsOptions bad{.caFile = notPem};
  auto stream = openStream(tlsTo("localhost", 8883), &bad, SteadyClock::now());
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().message().starts_with("tls: " + notPem + ": "))
      << stream.error().message();
}

}  // namespace
}  // namespace kavro::mqtt
