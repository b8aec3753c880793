// What the tests need of an MQTT broker they start on 127.0.0.1, whatever
// its implementation (Mosquitto, RabbitMq, Aedes), and the clients that watch
// and feed it: a subscriber and a one-shot publisher, both mosquitto's own
// command-line clients in processes of their own. Every wait here is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace kavro::testing {

// A broker on free loopback ports picked at construction and kept across
// restarts. Not thread-safe: one test drives it.
class Broker {
 public:
  virtual ~Broker() = default;

  // Starts the broker and waits (bounded) until it takes MQTT connections.
  // Returns false with the broker's log in `error()` when it did not come up.
  virtual bool start() = 0;
  // A graceful stop, forced when it takes too long.
  virtual void stop() = 0;
  // SIGKILL: the broker saves nothing more, and its sockets are reset.
  virtual void kill() = 0;
  virtual bool running() const = 0;

  // Takes the broker away from its clients (its port refuses, every
  // connection drops) and brings it back on the same port, keeping what it
  // holds: retained messages and the sessions clients asked it to keep.
  // A restart unless the broker keeps its state only in memory.
  virtual void beginOutage() { stop(); }
  virtual bool endOutage() { return start(); }

  // The plain MQTT listener.
  virtual int port() const = 0;
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port()); }
  virtual const std::string& error() const = 0;
  virtual std::string log() const = 0;
};

// A free TCP port on 127.0.0.1 (bound and released; fine for tests).
int freePort();
// A free TCP port on 127.0.0.1 below the kernel's range for the local ports
// of outgoing connections, drawn at random and checked by binding it: for a
// broker that binds it long after the pick or again after a restart, when a
// client socket could otherwise have taken it meanwhile.
int freeListenPort();
// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool canConnect(int port);
// The path of a program in the usual system folders (the child runner does
// no PATH search), or `name` itself when none has it.
std::string toolPath(const std::string& name);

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
// reconnects by itself, so messages published while the broker was away
// still arrive (needs a broker that keeps sessions across the outage).
class Subscriber {
 public:
  Subscriber(const Broker& broker, const std::string& filter, const std::string& clientId = "");
  Subscriber(const Broker& broker, const std::vector<std::string>& filters,
             const std::string& clientId = "");
  // True once the subscription is known to be in place.
  bool connected() const { return connected_; }
  // The next message not taken yet, waiting up to `timeout`.
  std::optional<Received> next(std::chrono::milliseconds timeout);
  // The next message whose topic starts with `prefix`; earlier others are skipped.
  std::optional<Received> nextOn(const std::string& prefix, std::chrono::milliseconds timeout);
  // What mosquitto_sub said on stderr (connection errors, reconnections).
  std::string errors() const { return child_->errSoFar(); }

 private:
  std::optional<Received> take();
  std::unique_ptr<Subprocess> child_;
  size_t consumed_ = 0;  // bytes of output already taken
  bool connected_ = false;
};

// Publishes one QoS 1 message with a separate client and waits for it.
bool publishOnce(const Broker& broker, const std::string& topic, const std::string& payload,
                 bool retained = false);

}  // namespace kavro::testing
