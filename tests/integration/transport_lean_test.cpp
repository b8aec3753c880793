// A plain broker costs no TLS library: TCP and WebSocket streams (whose
// handshake digest is the transport's own) leave libcrypto and libssl
// unmapped, and the first TLS stream loads them. A test binary of its own,
// so nothing else in the process has loaded OpenSSL before.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mqtt/transport.h"
#include "support/mosquitto_fixture.h"
#include "support/stream_driver.h"

namespace kavro::mqtt {
namespace {

using namespace std::chrono_literals;

bool mapped(const std::string& name) {
  std::ifstream in("/proc/self/maps");
  std::stringstream s;
  s << in.rdbuf();
  return s.str().find(name) != std::string::npos;
}

std::string connack(const Endpoint& ep, const TlsOptions* tls) {
  auto stream = openStream(ep, tls, SteadyClock::now() + 10s);
  if (!stream) return stream.error().message();
  IoResult r = testing::openStream(**stream);
  if (r.status != IoStatus::kOk) return r.error;
  auto x = testing::exchange(**stream, testing::connectPacket("kavro-transport-lean"), 4);
  (*stream)->close();
  return x.last.status == IoStatus::kOk ? x.received : x.last.error;
}

TEST(TransportLean, PlainStreamsMapNoTlsLibrary) {
  // A sanitizer build keeps every library it was linked with.
  if (mapped("libcrypto.so")) GTEST_SKIP() << "the test binary maps OpenSSL itself";
  testing::Mosquitto broker({.tls = true, .tlsHostName = "localhost", .websockets = true});
  ASSERT_TRUE(broker.start()) << broker.error();
  EXPECT_EQ(
      connack({Endpoint::Kind::kTcp, "127.0.0.1", static_cast<uint16_t>(broker.port())}, nullptr),
      testing::kConnack);
  EXPECT_EQ(
      connack({Endpoint::Kind::kWs, "127.0.0.1", static_cast<uint16_t>(broker.wsPort())}, nullptr),
      testing::kConnack);
  EXPECT_FALSE(mapped("libcrypto.so"));
  EXPECT_FALSE(mapped("libssl.so"));

  const TlsOptions tls{.caFile = broker.caFile()};
  EXPECT_EQ(
      connack({Endpoint::Kind::kTls, "localhost", static_cast<uint16_t>(broker.tlsPort())}, &tls),
      testing::kConnack);
  EXPECT_TRUE(mapped("libcrypto.so"));
  EXPECT_TRUE(mapped("libssl.so"));
}

}  // namespace
}  // namespace kavro::mqtt
