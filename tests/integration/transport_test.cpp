// The transport's streams against a real mosquitto on 127.0.0.1: each kind
// opens and carries an MQTT CONNECT and its CONNACK; connects fail with the
// system's words at once, and at the deadline when nothing answers.
#include "mqtt/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "mqtt/tcp_stream.h"
#include "support/mosquitto_fixture.h"
#include "support/stream_driver.h"

namespace kavro::mqtt {
namespace {

using namespace std::chrono_literals;
using testing::connectPacket;
using testing::exchange;
using testing::kConnack;
using testing::kDisconnect;
using testing::Mosquitto;

SteadyClock::time_point in(std::chrono::milliseconds d) { return SteadyClock::now() + d; }

// One broker with every kind of listener, for the whole suite.
class Transport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = new Mosquitto({.tls = true, .tlsHostName = "localhost", .websockets = true});
    ASSERT_TRUE(broker_->start()) << broker_->error();
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  static Mosquitto* broker_;
};
Mosquitto* Transport::broker_ = nullptr;

TEST_F(Transport, EveryKindCarriesAConnectAndItsConnack) {
  const TlsOptions tls{.caFile = broker_->caFile()};
  const struct {
    const char* name;
    Endpoint ep;
  } cases[] = {
      {"tcp", {Endpoint::Kind::kTcp, "127.0.0.1", static_cast<uint16_t>(broker_->port())}},
      {"tls", {Endpoint::Kind::kTls, "localhost", static_cast<uint16_t>(broker_->tlsPort())}},
      {"ws", {Endpoint::Kind::kWs, "127.0.0.1", static_cast<uint16_t>(broker_->wsPort()), "/mqtt"}},
      {"wss", {Endpoint::Kind::kWss, "localhost", static_cast<uint16_t>(broker_->wssPort())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = openStream(c.ep, &tls, in(10s));
    ASSERT_TRUE(stream) << stream.error().message();
    IoResult opened = testing::openStream(**stream);
    ASSERT_EQ(opened.status, IoStatus::kOk) << opened.error;
    auto x = exchange(**stream, connectPacket(std::string("kavro-transport-") + c.name), 4);
    ASSERT_EQ(x.last.status, IoStatus::kOk) << x.last.error;
    EXPECT_EQ(x.received, kConnack);
    // The broker ends the connection after a DISCONNECT: a clean end.
    x = exchange(**stream, kDisconnect, 0);
    ASSERT_EQ(x.last.status, IoStatus::kOk) << x.last.error;
    EXPECT_EQ(testing::readToEnd(**stream).status, IoStatus::kClosed);
    (*stream)->close();
  }
}

// A refused connect is noticed from the socket at once, never at the
// deadline, however the host is written.
TEST_F(Transport, AClosedPortFailsAtOnceWithTheSystemsWords) {
  const uint16_t closed = static_cast<uint16_t>(testing::freePort());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto stream = openStream({Endpoint::Kind::kTcp, host, closed}, nullptr, in(60s));
    ASSERT_TRUE(stream) << stream.error().message();
    IoResult r = testing::openStream(**stream, 20s);
    EXPECT_EQ(r.status, IoStatus::kError);
    EXPECT_EQ(r.error, "connect to " + std::string(host) + ":" + std::to_string(closed) +
                           ": Connection refused");
  }
}

TEST_F(Transport, ANameThatDoesNotResolveFailsAtOpen) {
  auto stream = openStream({Endpoint::Kind::kTcp, "no-such-host.invalid", 1883}, nullptr, in(5s));
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().message().starts_with("connect to no-such-host.invalid:1883: "))
      << stream.error().message();
}

// A listening socket whose backlog is full lets further connects hang.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Connect until one is left hanging.
    for (int i = 0; i < 16 && !full_; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(c);
      pollfd p{c, POLLOUT, 0};
      full_ = ::poll(&p, 1, 200) == 0;
    }
  }
  ~FullBacklog() {
    for (int c : fillers_) ::close(c);
    ::close(listener_);
  }
  bool full() const { return full_; }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

TEST_F(Transport, TheDeadlinePassesOnAnAddressThatNeverAnswers) {
  FullBacklog backlog;
  ASSERT_TRUE(backlog.full()) << "the backlog never filled";
  auto stream = openStream({Endpoint::Kind::kTcp, "127.0.0.1", backlog.port()}, nullptr, in(300ms));
  ASSERT_TRUE(stream) << stream.error().message();
  IoResult r = testing::openStream(**stream, 10s);
  EXPECT_EQ(r.status, IoStatus::kError);
  EXPECT_EQ(r.error, "connect to 127.0.0.1:" + std::to_string(backlog.port()) + ": timed out");
}

// A plain listener on one address of a family, accepting in a thread.
class Listener {
 public:
  explicit Listener(int family) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_addr = in6addr_loopback;
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *sa;
    }
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
          ::listen(fd_, 4) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() {
    if (echo_.joinable()) echo_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // Accepts one connection and echoes what comes until the peer closes
  // (bounded by a receive time-out).
  void echoOnce() {
    echo_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      int c = ::accept(fd_, nullptr, nullptr);
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) ::send(c, buf, static_cast<size_t>(n), 0);
      ::close(c);
    });
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::thread echo_;
};

TEST_F(Transport, ABracketedIpv6AddressConnects) {
  Listener v6(AF_INET6);
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  v6.echoOnce();
  auto stream = openStream({Endpoint::Kind::kTcp, "[::1]", v6.port()}, nullptr, in(10s));
  ASSERT_TRUE(stream) << stream.error().message();
  ASSERT_EQ(testing::openStream(**stream).status, IoStatus::kOk);
  auto x = exchange(**stream, "ping", 4);
  EXPECT_EQ(x.received, "ping") << x.last.error;
  (*stream)->close();
}

// Each address is tried in turn until one accepts; when none does, the last
// one's words are given.
TEST_F(Transport, AddressesAreTriedInOrder) {
  Listener v4(AF_INET);
  ASSERT_TRUE(v4.ok());
  v4.echoOnce();
  auto v6 = net::resolve("::1", v4.port());  // nothing listens there
  auto ipv4 = net::resolve("127.0.0.1", v4.port());
  ASSERT_TRUE(v6 && ipv4);
  const std::string where = "localhost:" + std::to_string(v4.port());
  auto stream = tcpStreamTo(where, {v6->front(), ipv4->front()}, in(10s));
  ASSERT_EQ(testing::openStream(*stream).status, IoStatus::kOk);
  EXPECT_EQ(exchange(*stream, "abc", 3).received, "abc");
  stream->close();

  const uint16_t closed = static_cast<uint16_t>(testing::freePort());
  auto none = tcpStreamTo(
      "localhost:" + std::to_string(closed),
      {net::resolve("127.0.0.1", closed)->front(), net::resolve("127.0.0.2", closed)->front()},
      in(10s));
  IoResult r = testing::openStream(*none);
  EXPECT_EQ(r.status, IoStatus::kError);
  EXPECT_EQ(r.error, "connect to localhost:" + std::to_string(closed) + ": Connection refused");
}

}  // namespace
}  // namespace kavro::mqtt
