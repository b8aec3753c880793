// The notify protocol's two halves: which target the environment names, and
// the datagram that reaches a socket of the test's own (a path and an
// abstract name).
#include "platform/service_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "support/subprocess.h"

namespace kavro::platform::notify {
namespace {

using std::chrono::microseconds;

TEST(NotifyTarget, FromTheVariables) {
  struct Case {
    const char* socket;
    const char* usec;
    const char* pid;
    std::string wantSocket;
    long long wantUsec;
  };
  const Case cases[] = {
      {nullptr, "2000000", nullptr, "", 0},               // no socket: nothing at all
      {"", "2000000", "42", "", 0},                       // empty is unset
      {"/run/n", nullptr, nullptr, "/run/n", 0},          // notify, no watchdog
      {"/run/n", "2000000", nullptr, "/run/n", 2000000},  // no pid: ours
      {"@abs", "2000000", "42", "@abs", 2000000},         // our pid
      {"/run/n", "2000000", "43", "/run/n", 0},           // another process's watchdog
      {"/run/n", "2000000", "x", "/run/n", 0},
      {"/run/n", "0", nullptr, "/run/n", 0},
      {"/run/n", "-5", nullptr, "/run/n", 0},
      {"/run/n", "12abc", nullptr, "/run/n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.socket ? c.socket : "(null)") + " " + (c.usec ? c.usec : "-") + " " +
                 (c.pid ? c.pid : "-"));
    const Target t = parseTarget(c.socket, c.usec, c.pid, 42);
    EXPECT_EQ(t.socket, c.wantSocket);
    EXPECT_EQ(t.watchdog, microseconds(c.wantUsec));
  }
}

// A datagram socket bound to `name` (a path, or '@' and an abstract name).
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      len += 1;
    }
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::optional<std::string> next(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(NotifySend, ReachesPathAndAbstractSockets) {
  testing::TempDir tmp;
  const std::string names[] = {tmp.path() + "/notify",
                               "@kavro-notify-test-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    Listener l(name);
    ASSERT_TRUE(l.bound());
    ASSERT_TRUE(send(name, "READY=1\nSTATUS=publishing"));
    EXPECT_EQ(l.next(2000), "READY=1\nSTATUS=publishing");
  }
}

TEST(NotifySend, ErrorsNameTheSocket) {
  testing::TempDir tmp;
  for (const std::string name :
       {tmp.path() + "/nobody", std::string("relative"), std::string(200, '/')}) {
    auto st = send(name, "WATCHDOG=1");
    ASSERT_FALSE(st) << name;
    EXPECT_NE(st.error().message().find(name), std::string::npos) << st.error().message();
  }
}

}  // namespace
}  // namespace kavro::platform::notify
