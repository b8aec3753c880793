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

void mustRun(std::vector<std::string> argv) {
  argv[0] = toolPath(argv[0]);
  auto r = run(argv, 30s);
  if (r.exitCode != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

}  // namespace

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
      std::vector<std::string>{toolPath("mosquitto"), "-c", dir_.path() + "/mosquitto.conf"});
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

}  // namespace kavro::testing
