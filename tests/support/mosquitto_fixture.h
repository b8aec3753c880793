// A real mosquitto broker on 127.0.0.1 for tests. The subscriber and the
// one-shot publisher that go with every broker are in support/broker.h.
// Every wait here is bounded.
//
// The broker runs from a generated config in its own temp directory, on free
// ports picked at construction (kept across restarts). Optional: a password
// file made with mosquitto_passwd, a TLS listener whose CA and server
// certificate are made with openssl now, WebSocket listeners (plain and
// over TLS), and persistence (so a subscriber's
// session and retained messages survive a restart). It is stopped by its PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/broker.h"
#include "support/log_capture.h"
#include "support/subprocess.h"

namespace kavro::testing {

struct BrokerOptions {
  // user/password pairs; when given, anonymous clients are refused.
  std::vector<std::pair<std::string, std::string>> users;
  // Adds a TLS listener; the server certificate names only this DNS host.
  bool tls = false;
  std::string tlsHostName = "localhost";
  // The TLS listener also requires a client certificate signed by
  // `clientCAFile` (the listener's own CA when empty).
  bool requireCertificate = false;
  std::string clientCAFile;
  bool persistence = false;
  // Adds a WebSocket listener, and with `tls` a secure WebSocket one that
  // uses the TLS listener's certificate and client-certificate settings.
  bool websockets = false;
  // Lines added to the broker's configuration as they are (max_packet_size …).
  std::string extraConfig;
  // Lines added after every listener line (max_topic_alias …).
  std::string listenerConfig;
};

class Mosquitto : public Broker {
 public:
  explicit Mosquitto(BrokerOptions opts = {});
  ~Mosquitto() override;
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // Starts the broker and waits (bounded) until it accepts connections.
  // Returns false with the broker's log in `error()` when it did not come up.
  bool start() override;
  // SIGTERM by PID, then SIGKILL when it has not gone within 3 s.
  void stop() override;
  // Sends a signal to the broker (SIGSTOP/SIGCONT to freeze it).
  void signal(int sig);
  // SIGKILL: the broker saves nothing more, and its sockets are reset.
  void kill() override;
  bool running() const override { return child_ != nullptr; }

  int port() const override { return port_; }
  int tlsPort() const { return tlsPort_; }
  int wsPort() const { return wsPort_; }
  int wssPort() const { return wssPort_; }
  // PEM file of the CA that signed the TLS listener's certificate.
  std::string caFile() const { return dir_.path() + "/ca.crt"; }
  std::string caKeyFile() const { return dir_.path() + "/ca.key"; }
  const std::string& error() const override { return error_; }
  std::string log() const override;

 private:
  void writeConfig();
  void makeCertificates();
  void makePasswordFile();

  BrokerOptions opts_;
  TempDir dir_;
  int port_ = 0;
  int tlsPort_ = 0;
  int wsPort_ = 0;
  int wssPort_ = 0;
  std::unique_ptr<Subprocess> child_;
  std::string error_;
};

}  // namespace kavro::testing
