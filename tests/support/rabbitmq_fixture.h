// A RabbitMQ node of its own with the MQTT plugin, for tests: Debian's
// rabbitmq-server run as the current user from its library folder (not the
// /usr/sbin wrapper, which switches to the system's rabbitmq user), with
// nothing of the machine's own node touched.
//
// Everything the node has is picked at construction and kept across
// restarts: a unique node name, free loopback ports (MQTT, AMQP, Erlang
// distribution) and an epmd of its own on another free port, the data, log,
// configuration and plugin files and the Erlang cookie in its temp
// directory. So a restart finds its data (durable sessions, retained
// messages) again. Anonymous MQTT clients log in as guest, which RabbitMQ
// allows over loopback only.
//
// The node runs in a process group of its own; stop() and kill() end the
// group and every process the node started (the Erlang VM starts port
// programs in sessions of their own), and the destructor ends epmd too, so
// nothing outlives the fixture. Should the test process itself die first
// (a crash, a runner's SIGKILL), a small guard process ends the node and
// epmd within a second. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/broker.h"
#include "support/subprocess.h"

namespace kavro::testing {

class RabbitMq : public Broker {
 public:
  RabbitMq();
  ~RabbitMq() override;
  RabbitMq(const RabbitMq&) = delete;
  RabbitMq& operator=(const RabbitMq&) = delete;

  // Whether Debian's rabbitmq-server is installed (its server script is there).
  static bool installed();

  // Waits up to 120 s: a first start (a new database) takes about 12 s on
  // an idle 2-core machine, a restart about 6 s.
  bool start() override;
  // SIGTERM to the server script, which stops the node cleanly (its data is
  // kept); SIGKILL to all of it after 30 s.
  void stop() override;
  void kill() override;
  bool running() const override { return child_ != nullptr; }

  int port() const override { return mqttPort_; }
  const std::string& nodeName() const { return node_; }
  const std::string& error() const override { return error_; }
  // The node's console log (and the script's errors) since the last start.
  std::string log() const override;
  // How long the last successful start() took until MQTT clients were served.
  std::chrono::milliseconds lastStartTook() const { return lastStartTook_; }

 private:
  struct Proc {
    pid_t pid;
    unsigned long long startTime;  // /proc/<pid>/stat, to know a reused pid
  };
  bool startEpmd();
  void startGuard();
  void writeConfig();
  std::vector<Proc> processes() const;  // the node's group and descendants
  void end(std::chrono::milliseconds grace);

  TempDir dir_;
  std::string node_;
  int mqttPort_ = 0;
  int amqpPort_ = 0;
  int distPort_ = 0;
  int epmdPort_ = 0;
  std::unique_ptr<Subprocess> guard_;
  std::unique_ptr<Subprocess> epmd_;
  std::unique_ptr<Subprocess> child_;
  std::string error_;
  std::chrono::milliseconds lastStartTook_{0};
};

}  // namespace kavro::testing
