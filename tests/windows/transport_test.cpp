// The MQTT transport's sockets on Windows: the TCP stream and the waker,
// driven through WSAPoll as the I/O thread drives them.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
#include "mqtt/transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "mqtt/tcp_stream.h"

namespace kavro::mqtt {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1; closed at once when `listening` is
// false, which leaves a port nothing listens on.
class Loopback {
 public:
  explicit Loopback(bool listening) {
    EXPECT_TRUE(socketsReady());
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sa;
    bind(s_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(s_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (listening) {
      listen(s_, 4);
    } else {
      closesocket(std::exchange(s_, INVALID_SOCKET));
    }
  }
  ~Loopback() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  uint16_t port() const { return port_; }
  SOCKET accepted() { return accept(s_, nullptr, nullptr); }

 private:
  SOCKET s_ = INVALID_SOCKET;
  uint16_t port_ = 0;
};

struct Opened {
  IoResult result;
  bool pollSawIt = false;  // the poll itself reported the socket ready or failed
};

Opened open(Stream& s, std::chrono::seconds bound) {
  Waker waker;
  const auto until = SteadyClock::now() + bound;
  Opened o{s.step(SteadyClock::now())};
  while (o.result.status == IoStatus::kWouldBlock && SteadyClock::now() < until) {
    const Readiness r = pollOnce(waker, s.socket(), s.interest(), until);
    o.pollSawIt = o.pollSawIt || r.failed || r.writable;
    o.result = s.step(SteadyClock::now());
  }
  return o;
}

// WSAPoll flags a refused connect with POLLERR alone here (Wine, and
// Windows before 10 version 2004): the stream must fail on it, long before
// its deadline.
TEST(WindowsTransport, AConnectToAClosedPortFailsAtOnce) {
  Loopback closed(false);
  auto stream = openTcpStream("127.0.0.1", closed.port(), SteadyClock::now() + 60s);
  ASSERT_TRUE(stream) << stream.error().message();
  const Opened o = open(**stream, 20s);
  EXPECT_EQ(o.result.status, IoStatus::kError);
  const std::string prefix = "connect to 127.0.0.1:" + std::to_string(closed.port()) + ": ";
  EXPECT_TRUE(o.result.error.starts_with(prefix)) << o.result.error;
  EXPECT_NE(o.result.error, prefix + "timed out");
  EXPECT_NE(o.result.error.back(), '.') << "the system's sentence ends a clause";
}

// The I/O thread's own poll reports the refusal as a failure of the socket,
// and the connect's outcome then names it.
TEST(WindowsTransport, ThePollReportsARefusedConnect) {
  Loopback closed(false);
  auto addresses = net::resolve("127.0.0.1", closed.port());
  ASSERT_TRUE(addresses) << addresses.error().message();
  net::ConnectStart start = net::startConnect(addresses->front());
  // A non-blocking connect is always under way at first on Windows.
  ASSERT_EQ(start.status, IoStatus::kWouldBlock) << start.error;
  Waker waker;
  const Readiness r =
      pollOnce(waker, start.socket, {.read = false, .write = true}, SteadyClock::now() + 20s);
  EXPECT_TRUE(r.failed);
  EXPECT_FALSE(r.woken);
  const IoResult outcome = net::connectOutcome(start.socket);
  EXPECT_EQ(outcome.status, IoStatus::kError);
  EXPECT_FALSE(outcome.error.empty());
  net::closeSocket(start.socket);
}

TEST(WindowsTransport, AConnectToAListenerOpensAndMovesBytes) {
  Loopback server(true);
  auto stream = openTcpStream("127.0.0.1", server.port(), SteadyClock::now() + 30s);
  ASSERT_TRUE(stream) << stream.error().message();
  ASSERT_EQ(open(**stream, 20s).result.status, IoStatus::kOk);
  SOCKET peer = server.accepted();
  ASSERT_NE(peer, INVALID_SOCKET);

  IoResult w = (*stream)->write("hello");
  EXPECT_EQ(w.status, IoStatus::kOk);
  EXPECT_EQ(w.bytes, 5u);
  char buf[16];
  EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  send(peer, "world", 5, 0);
  Waker waker;
  std::string got;
  for (int i = 0; i < 100 && got.size() < 5; ++i) {
    IoResult r = (*stream)->read(buf, sizeof buf);
    if (r.status == IoStatus::kOk) {
      got.append(buf, r.bytes);
      continue;
    }
    ASSERT_EQ(r.status, IoStatus::kWouldBlock) << r.error;
    pollOnce(waker, (*stream)->socket(), (*stream)->interest(), SteadyClock::now() + 100ms);
  }
  EXPECT_EQ(got, "world");

  // The peer's end is a clean close.
  closesocket(peer);
  IoResult end{IoStatus::kWouldBlock, 0, {}};
  for (int i = 0; i < 100 && end.status == IoStatus::kWouldBlock; ++i) {
    pollOnce(waker, (*stream)->socket(), (*stream)->interest(), SteadyClock::now() + 100ms);
    end = (*stream)->read(buf, sizeof buf);
  }
  EXPECT_EQ(end.status, IoStatus::kClosed);
  (*stream)->close();
}

TEST(WindowsTransport, TheWakerWakesThePoll) {
  Waker waker;
  ASSERT_TRUE(waker.ok());
  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    waker.wake();
  });
  const Readiness r = pollOnce(waker, kNoSocket, {}, SteadyClock::now() + 30s);
  other.join();
  EXPECT_TRUE(r.woken);
  waker.drain();
  EXPECT_FALSE(pollOnce(waker, kNoSocket, {}, SteadyClock::now()).woken);
}

}  // namespace
}  // namespace kavro::mqtt
