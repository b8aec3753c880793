// A real mosquitto broker on 127.0.0.1 for tests, plus a subscriber and a
// log capture. Every wait here is bounded.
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

class Mosquitto {
 public:
  explicit Mosquitto(BrokerOptions opts = {});
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // Starts the broker and waits (bounded) until it accepts connections.
  // Returns false with the broker's log in `error()` when it did not come up.
  bool start();
  // SIGTERM by PID, then SIGKILL when it has not gone within 3 s.
  void stop();
  // Sends a signal to the broker (SIGSTOP/SIGCONT to freeze it).
  void signal(int sig);
  // SIGKILL: the broker saves nothing more, and its sockets are reset.
  void kill();
  bool running() const { return child_ != nullptr; }

  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  int wsPort() const { return wsPort_; }
  int wssPort() const { return wssPort_; }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // PEM file of the CA that signed the TLS listener's certificate.
  std::string caFile() const { return dir_.path() + "/ca.crt"; }
  std::string caKeyFile() const { return dir_.path() + "/ca.key"; }
  const std::string& error() const { return error_; }
  std::string log() const;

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

// A free TCP port on 127.0.0.1 (bound and released; fine for tests).
int freePort();

// Wall-clock milliseconds since the Unix epoch.
int64_t nowMs();
// {"status":"<status>","ts":<ms>} -> ms, or -1 when the payload has another form.
int64_t statusTs(const std::string& payload, const std::string& status);

struct Received {
  std::string topic;
  std::string payload;
  bool retained = false;
  int qos = 0;
};

// A mosquitto_sub child that subscribes with QoS 1 and keeps what arrives,
// in order. A separate process, so the client under test shares nothing with
// it. With a fixed `clientId` the session is persistent and mosquitto_sub
// reconnects by itself, so messages published while the broker restarted
// still arrive (needs a broker with persistence).
class Subscriber {
 public:
  Subscriber(const Mosquitto& broker, const std::string& filter, const std::string& clientId = "");
  // True once the subscription is known to be in place.
  bool connected() const { return connected_; }
  // The next message not taken yet, waiting up to `timeout`.
  std::optional<Received> next(std::chrono::milliseconds timeout);
  // The next message whose topic starts with `prefix`; earlier others are skipped.
  std::optional<Received> nextOn(const std::string& prefix, std::chrono::milliseconds timeout);

 private:
  std::optional<Received> take();
  std::unique_ptr<Subprocess> child_;
  size_t consumed_ = 0;  // bytes of output already taken
  bool connected_ = false;
};

// Publishes one QoS 1 message with a separate client and waits for it.
bool publishOnce(const Mosquitto& broker, const std::string& topic, const std::string& payload,
                 bool retained = false);

}  // namespace kavro::testing
