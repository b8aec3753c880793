// The WebSocket stream against servers on loopback that do what mosquitto
// never does: ping, fragment, close, send text, refuse the upgrade, stay
// silent, and read a long frame slowly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "mqtt/transport.h"
#include "mqtt/websocket_frame.h"
#include "mqtt/websocket_handshake.h"
#include "support/stream_driver.h"

namespace kavro::mqtt {
namespace {

using namespace std::chrono_literals;

// One accepted connection, seen from the server. Blocking, with a receive
// time-out so no test waits for ever.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() { ::close(fd_); }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  std::optional<std::string> recvExact(size_t n) {
    std::string out(n, '\0');
    for (size_t got = 0; got < n;) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return std::nullopt;
      got += static_cast<size_t>(r);
    }
    return out;
  }
  // The request's Sec-WebSocket-Key, after reading the whole request.
  std::string readRequestKey() {
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 8192) {
      auto c = recvExact(1);
      if (!c) return {};
      req += *c;
    }
    const std::string name = "Sec-WebSocket-Key: ";
    const size_t at = req.find(name);
    if (at == std::string::npos) return {};
    return req.substr(at + name.size(), req.find("\r\n", at) - at - name.size());
  }
  void acceptUpgrade() {
    send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        acceptFor(readRequestKey()) + "\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n");
  }

  struct Frame {
    uint8_t opcode = 0;
    bool fin = false;
    bool masked = false;
    std::string payload;  // unmasked
  };
  // A frame from the client.
  std::optional<Frame> readFrame() {
    auto h = recvExact(2);
    if (!h) return std::nullopt;
    Frame f;
    f.fin = (static_cast<uint8_t>((*h)[0]) & 0x80) != 0;
    f.opcode = static_cast<uint8_t>((*h)[0]) & 0x0f;
    f.masked = (static_cast<uint8_t>((*h)[1]) & 0x80) != 0;
    uint64_t len = static_cast<uint8_t>((*h)[1]) & 0x7f;
    if (len >= 126) {
      auto ext = recvExact(len == 126 ? 2 : 8);
      if (!ext) return std::nullopt;
      len = 0;
      for (char c : *ext) len = len << 8 | static_cast<uint8_t>(c);
    }
    FrameMask mask{};
    if (f.masked) {
      auto m = recvExact(4);
      if (!m) return std::nullopt;
      std::copy(m->begin(), m->end(), mask.begin());
    }
    auto payload = recvExact(static_cast<size_t>(len));
    if (!payload) return std::nullopt;
    f.payload = std::move(*payload);
    if (f.masked) applyMask(f.payload.data(), f.payload.size(), mask, 0);
    return f;
  }

 private:
  int fd_;
};

// A server on 127.0.0.1 that runs `script` on the first connection, on a
// thread of its own.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(Conn&)> script, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, script] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      Conn c(::accept(fd_, nullptr, nullptr));
      script(c);
    });
  }
  ~FakeServer() {
    thread_.join();
    ::close(fd_);
  }
  Endpoint endpoint() const { return {Endpoint::Kind::kWs, "127.0.0.1", port_, "/mqtt"}; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::unique_ptr<Stream> opened(const Endpoint& ep) {
  auto s = openStream(ep, nullptr, SteadyClock::now() + 10s);
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return nullptr;
  }
  IoResult r = testing::openStream(**s);
  if (r.status != IoStatus::kOk) {
    ADD_FAILURE() << r.error;
    return nullptr;
  }
  return std::move(*s);
}

std::string unmasked(Opcode op, std::string_view payload, bool fin = true) {
  return encodeFrame(op, fin, payload, std::nullopt);
}

// What the server saw of the client's frames: "<opcode>:<payload>", and
// "unmasked" for a frame the client failed to mask.
std::string describe(const std::optional<Conn::Frame>& f) {
  if (!f) return "nothing";
  return std::to_string(f->opcode) + ":" + f->payload + (f->masked ? "" : " unmasked");
}

TEST(WebSocketStream, AnswersPingsJoinsFragmentsAndAnswersTheClose) {
  std::vector<std::string> seen;
  {
    FakeServer server([&seen](Conn& c) {
      c.acceptUpgrade();
      c.send(unmasked(Opcode::kPing, "hello"));
      seen.push_back(describe(c.readFrame()));
      c.send(unmasked(Opcode::kBinary, "MQ", false) + unmasked(Opcode::kPing, "p2") +
             unmasked(Opcode::kContinuation, "TT"));
      seen.push_back(describe(c.readFrame()));
      c.send(unmasked(Opcode::kClose, "\x03\xe9going away"));
      seen.push_back(describe(c.readFrame()));
    });
    auto s = opened(server.endpoint());
    ASSERT_TRUE(s);
    auto x = testing::exchange(*s, "", 4);
    EXPECT_EQ(x.received, "MQTT") << x.last.error;
    IoResult end = testing::readToEnd(*s);
    EXPECT_EQ(end.status, IoStatus::kClosed);
    EXPECT_EQ(end.error, "websocket closed by the broker (status 1001)");
    s->close();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"10:hello", "10:p2", "8:\x03\xe9"}));
}

TEST(WebSocketStream, ATextFrameIsAnError) {
  FakeServer server([](Conn& c) {
    c.acceptUpgrade();
    c.send(unmasked(Opcode::kText, "{}"));
    c.readFrame();  // until the client goes
  });
  auto s = opened(server.endpoint());
  ASSERT_TRUE(s);
  IoResult end = testing::readToEnd(*s);
  EXPECT_EQ(end.status, IoStatus::kError);
  EXPECT_EQ(end.error, "websocket: the server sent a text frame (MQTT travels in binary frames)");
  s->close();
}

// A write the socket cannot take at once leaves its frame cut short; the
// rest of the data, offered again, finishes that frame.
TEST(WebSocketStream, ALongWriteIsOneMaskedFrameWhateverTheSocketTakes) {
  std::string data(16 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 12));
  std::atomic<bool> blocked{false};
  std::optional<Conn::Frame> frame;
  {
    FakeServer server(
        [&](Conn& c) {
          c.acceptUpgrade();
          // Read nothing until the client has met a full socket.
          for (int i = 0; i < 1000 && !blocked; ++i) std::this_thread::sleep_for(10ms);
          frame = c.readFrame();
        },
        4096);
    auto s = opened(server.endpoint());
    ASSERT_TRUE(s);
    Waker waker;
    size_t sent = 0;
    const auto until = SteadyClock::now() + 30s;
    while (sent < data.size() && SteadyClock::now() < until) {
      IoResult w = s->write(std::string_view(data).substr(sent));
      ASSERT_NE(w.status, IoStatus::kError) << w.error;
      sent += w.bytes;
      if (w.status == IoStatus::kWouldBlock) {
        blocked = true;
        pollOnce(waker, s->socket(), s->interest(), SteadyClock::now() + 100ms);
      }
    }
    EXPECT_EQ(sent, data.size());
    EXPECT_TRUE(blocked) << "the socket took everything at once";
    blocked = true;
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, 2);
  EXPECT_TRUE(frame->fin);
  EXPECT_TRUE(frame->masked);
  EXPECT_TRUE(frame->payload == data) << "the payload differs";
}

TEST(WebSocketStream, AnUpgradeThatFailsSaysHow) {
  httplib::Server http;  // answers 404 to every path
  const int httpPort = http.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { http.listen_after_bind(); });
  for (int i = 0; i < 200 && !http.is_running(); ++i) std::this_thread::sleep_for(5ms);

  FakeServer hangsUp([](Conn& c) { c.readRequestKey(); });
  FakeServer silent([](Conn& c) {
    c.readRequestKey();
    c.recvExact(1);  // until the client gives up
  });
  const struct {
    const char* name;
    Endpoint ep;
    SteadyClock::duration deadline;
    std::string error;
  } cases[] = {
      {"refused",
       {Endpoint::Kind::kWs, "127.0.0.1", static_cast<uint16_t>(httpPort), "/mqtt"},
       10s,
       "websocket upgrade refused: HTTP 404"},
      {"hung up", hangsUp.endpoint(), 10s,
       "websocket upgrade failed: the server closed the connection"},
      {"silent", silent.endpoint(), 300ms, "websocket upgrade failed: timed out"},
  };
  for (const auto& c : cases) {
    auto s = openStream(c.ep, nullptr, SteadyClock::now() + c.deadline);
    ASSERT_TRUE(s) << c.name;
    IoResult r = testing::openStream(**s);
    EXPECT_EQ(r.status, IoStatus::kError) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    (*s)->close();
  }
  http.stop();
  serving.join();
}

}  // namespace
}  // namespace kavro::mqtt
