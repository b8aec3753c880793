#include "support/mosquitto_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <thread>

#include "core/log.h"

namespace kavro::testing {

using namespace std::chrono_literals;

namespace {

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

// The child runner does no PATH search; mosquitto lives in sbin.
std::string tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
    std::string p = dir + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

void mustRun(std::vector<std::string> argv) {
  argv[0] = tool(argv[0]);
  auto r = run(argv, 30s);
  if (r.exitCode != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

}  // namespace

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

Mosquitto::Mosquitto(BrokerOptions opts) : opts_(std::move(opts)) {
  port_ = freePort();
  if (opts_.tls) {
    tlsPort_ = freePort();
    makeCertificates();
  }
  if (opts_.websockets) {
    wsPort_ = freePort();
    if (opts_.tls) wssPort_ = freePort();
  }
  if (!opts_.users.empty()) makePasswordFile();
  writeConfig();
}

Mosquitto::~Mosquitto() { stop(); }

void Mosquitto::makeCertificates() {
  const std::string d = dir_.path() + "/";
  const std::string ec = "ec_paramgen_curve:prime256v1";
  mustRun({"openssl", "req",
           "-x509",   "-newkey",
           "ec",      "-pkeyopt",
           ec,        "-nodes",
           "-days",   "2",
           "-subj",   "/CN=kavro test CA",
           "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign",
           "-keyout", d + "ca.key",
           "-out",    d + "ca.crt"});
  mustRun({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-subj",
           "/CN=" + opts_.tlsHostName, "-keyout", d + "server.key", "-out", d + "server.csr"});
  dir_.file("ext.cnf",
            "subjectAltName=DNS:" + opts_.tlsHostName + "\nextendedKeyUsage=serverAuth\n");
  mustRun({"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.crt", "-CAkey",
           d + "ca.key", "-CAcreateserial", "-days", "2", "-extfile", d + "ext.cnf", "-out",
           d + "server.crt"});
}

void Mosquitto::makePasswordFile() {
  const std::string file = dir_.path() + "/passwd";
  bool first = true;
  for (const auto& [user, password] : opts_.users) {
    std::vector<std::string> argv = {"mosquitto_passwd", "-b"};
    if (first) argv.push_back("-c");
    argv.insert(argv.end(), {file, user, password});
    mustRun(argv);
    first = false;
  }
}

void Mosquitto::writeConfig() {
  std::string c;
  // Started as root, mosquitto would switch to its own user and then fail to
  // read files in our temp directory.
  if (::geteuid() == 0) c += "user root\n";
  c += "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n";
  c += "persistence " + std::string(opts_.persistence ? "true" : "false") + "\n";
  c += opts_.extraConfig;
  // Saved every second as well, so sessions survive even a killed broker.
  if (opts_.persistence) c += "persistence_location " + dir_.path() + "/\nautosave_interval 1\n";
  // The plain listener comes first: mosquitto 2.0.11 does not start with
  // WebSocket listeners alone.
  c += "listener " + std::to_string(port_) + " 127.0.0.1\n" + opts_.listenerConfig;
  std::string tlsLines;
  if (opts_.tls) {
    tlsLines = "cafile " + (opts_.clientCAFile.empty() ? caFile() : opts_.clientCAFile) +
               "\ncertfile " + dir_.path() + "/server.crt\nkeyfile " + dir_.path() +
               "/server.key\n";
    if (opts_.requireCertificate) tlsLines += "require_certificate true\n";
    c += "listener " + std::to_string(tlsPort_) + " 127.0.0.1\n" + opts_.listenerConfig + tlsLines;
  }
  if (wsPort_ != 0) {
    c += "listener " + std::to_string(wsPort_) + " 127.0.0.1\nprotocol websockets\n" +
         opts_.listenerConfig;
  }
  if (wssPort_ != 0) {
    c += "listener " + std::to_string(wssPort_) + " 127.0.0.1\nprotocol websockets\n" +
         opts_.listenerConfig + tlsLines;
  }
  if (opts_.users.empty()) {
    c += "allow_anonymous true\n";
  } else {
    c += "allow_anonymous false\npassword_file " + dir_.path() + "/passwd\n";
  }
  dir_.file("mosquitto.conf", c);
}

bool Mosquitto::start() {
  stop();
  child_ = std::make_unique<Subprocess>(
      std::vector<std::string>{tool("mosquitto"), "-c", dir_.path() + "/mosquitto.conf"});
  for (int i = 0; i < 200; ++i) {
    if (canConnect(port_) && (tlsPort_ == 0 || canConnect(tlsPort_)) &&
        (wsPort_ == 0 || canConnect(wsPort_)) && (wssPort_ == 0 || canConnect(wssPort_))) {
      return true;
    }
    std::this_thread::sleep_for(25ms);
  }
  error_ = "mosquitto did not come up: " + child_->errSoFar();
  stop();
  return false;
}

void Mosquitto::signal(int sig) {
  if (child_) child_->signal(sig);
}

void Mosquitto::kill() {
  if (!child_) return;
  child_->signal(SIGKILL);
  child_->wait(3s);
  child_.reset();
}

void Mosquitto::stop() {
  if (!child_) return;
  child_->signal(SIGTERM);
  child_->wait(3s);  // kills with SIGKILL on timeout
  child_.reset();
}

std::string Mosquitto::log() const { return child_ ? child_->errSoFar() : std::string(); }

// ---------------------------------------------------------------------------

namespace {
constexpr std::string_view kProbeTopic = "kavro-probe/ready";
}

Subscriber::Subscriber(const Mosquitto& broker, const std::string& filter,
                       const std::string& clientId) {
  std::vector<std::string> argv = {tool("mosquitto_sub"),
                                   "-h",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(broker.port()),
                                   "-q",
                                   "1",
                                   "-t",
                                   filter,
                                   "-t",
                                   std::string(kProbeTopic),
                                   "-F",
                                   "%r\\t%q\\t%t\\t%p"};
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

bool publishOnce(const Mosquitto& broker, const std::string& topic, const std::string& payload,
                 bool retained) {
  std::vector<std::string> argv = {tool("mosquitto_pub"),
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
