#include "support/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace kavro::testing {

using namespace std::chrono_literals;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

namespace {

bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int freeListenPort() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  constexpr int kFrom = 10000;  // above the well-known and most registered services
  if (low - kFrom < 1000) return freePort();
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(kFrom, low - 1);
  for (int i = 0; i < 200; ++i) {
    const int port = pick(rng);
    if (bindable(port)) return port;
  }
  return freePort();
}

bool canConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// mosquitto lives in sbin, node and the Erlang tools in bin.
std::string toolPath(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
    std::string p = dir + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

namespace {
constexpr std::string_view kProbeTopic = "kavro-probe/ready";
}

Subscriber::Subscriber(const Broker& broker, const std::string& filter, const std::string& clientId)
    : Subscriber(broker, std::vector<std::string>{filter}, clientId) {}

Subscriber::Subscriber(const Broker& broker, const std::vector<std::string>& filters,
                       const std::string& clientId) {
  std::vector<std::string> argv = {toolPath("mosquitto_sub"),     "-h", "127.0.0.1", "-p",
                                   std::to_string(broker.port()), "-q", "1"};
  for (const auto& f : filters) argv.insert(argv.end(), {"-t", f});
  argv.insert(argv.end(), {"-t", std::string(kProbeTopic), "-F", "%r\\t%q\\t%t\\t%p"});
  if (!clientId.empty()) argv.insert(argv.end(), {"-c", "-i", clientId});
  child_ = std::make_unique<Subprocess>(argv);
  // There is no "subscribed" signal: publish probes until one comes back.
  for (int i = 0; i < 20 && !connected_; ++i) {
    publishOnce(broker, std::string(kProbeTopic), "probe");
    auto deadline = std::chrono::steady_clock::now() + 250ms;
    while (!connected_ && std::chrono::steady_clock::now() < deadline) {
      if (child_->outSoFar().find(kProbeTopic) != std::string::npos)
        connected_ = true;
      else
        std::this_thread::sleep_for(10ms);
    }
  }
}

// One complete output line as a message; probes are skipped.
std::optional<Received> Subscriber::take() {
  const std::string out = child_->outSoFar();
  while (true) {
    auto eol = out.find('\n', consumed_);
    if (eol == std::string::npos) return std::nullopt;
    std::string line = out.substr(consumed_, eol - consumed_);
    consumed_ = eol + 1;
    auto t1 = line.find('\t');
    auto t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    auto t3 = t2 == std::string::npos ? t2 : line.find('\t', t2 + 1);
    if (t3 == std::string::npos) continue;
    Received r;
    r.retained = line.substr(0, t1) == "1";
    r.qos = std::atoi(line.substr(t1 + 1, t2 - t1 - 1).c_str());
    r.topic = line.substr(t2 + 1, t3 - t2 - 1);
    r.payload = line.substr(t3 + 1);
    if (r.topic == kProbeTopic) continue;
    return r;
  }
}

std::optional<Received> Subscriber::next(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto r = take()) return r;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::optional<Received> Subscriber::nextOn(const std::string& prefix,
                                           std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto m = next(left);
    if (!m) return std::nullopt;
    if (m->topic.starts_with(prefix)) return m;
  }
}

bool publishOnce(const Broker& broker, const std::string& topic, const std::string& payload,
                 bool retained) {
  std::vector<std::string> argv = {toolPath("mosquitto_pub"),
                                   "-h",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(broker.port()),
                                   "-q",
                                   "1",
                                   "-t",
                                   topic,
                                   "-m",
                                   payload};
  if (retained) argv.push_back("-r");
  return run(argv, 10s).exitCode == 0;
}

// ---------------------------------------------------------------------------

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t statusTs(const std::string& payload, const std::string& status) {
  std::smatch m;
  static const std::regex re(R"re(\{"status":"(\w+)","ts":(\d+)\})re");
  if (!std::regex_match(payload, m, re) || m[1] != status) return -1;
  return std::stoll(m[2]);
}

}  // namespace kavro::testing
