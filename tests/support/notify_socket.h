// A notify socket of the test's own: an abstract AF_UNIX datagram socket,
// as systemd's NOTIFY_SOCKET, that collects what an agent or a watchdog
// sends to it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kavro::testing {

class NotifySocket {
 public:
  // The name is "@kavro-<tag>-<pid>", so tests of one run never share one.
  explicit NotifySocket(const std::string& tag);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& name() const { return name_; }
  bool bound() const { return bound_; }

  struct Datagram {
    std::chrono::steady_clock::time_point at;
    std::string text;
  };
  // Everything that arrives within `span`, each with its arrival time.
  std::vector<Datagram> collect(std::chrono::milliseconds span);

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace kavro::testing
