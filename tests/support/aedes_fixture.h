// An aedes broker (Node.js) for tests: tests/brokers/aedes_broker.js on a
// free loopback port picked at construction and kept across restarts, with
// aedes' in-memory persistence. Node.js and aedes are installed by
// scripts/install-deps.sh suite (aedes into tests/brokers/node_modules).
//
// As its state lives in the process, an outage keeps the process: the
// script closes its listener and drops every connection, then listens again
// (SIGUSR1, SIGUSR2). stop() and kill() end the process and its state.
// Every wait is bounded.
#pragma once

#include <memory>
#include <string>

#include "support/broker.h"
#include "support/subprocess.h"

namespace kavro::testing {

class Aedes : public Broker {
 public:
  Aedes();
  ~Aedes() override;
  Aedes(const Aedes&) = delete;
  Aedes& operator=(const Aedes&) = delete;

  // Whether node and the installed aedes package are there.
  static bool installed();

  // Waits up to 15 s for the script's listening line and the port.
  bool start() override;
  // SIGTERM (the script closes every connection and exits), SIGKILL after 3 s.
  void stop() override;
  void kill() override;
  bool running() const override { return child_ != nullptr; }
  void beginOutage() override;
  bool endOutage() override;

  int port() const override { return port_; }
  const std::string& error() const override { return error_; }
  // The script's stderr: client connections, disconnections and errors.
  std::string log() const override;

 private:
  bool awaitListening(size_t linesBefore);

  int port_ = 0;
  std::unique_ptr<Subprocess> child_;
  std::string error_;
};

}  // namespace kavro::testing
