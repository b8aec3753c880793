// -service install|uninstall|run: the agent as the Windows service
// "kavro-metrics". The OS side lives in platform/service.h; this file decides
// what the registered command line holds.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/flags.h"
#include "core/context.h"
#include "core/error.h"

namespace kavro::agent {

inline constexpr const char* kServiceName = "kavro-metrics";

// What the agent gets when it runs as a service: the context the Stop and
// Shut-down controls cancel, and the call that reports it running (made once
// the publisher exists).
struct AgentHooks {
  ContextPtr stop;
  std::function<void()> running;
  // Called once by the watchdog when the cycle loop or the MQTT worker
  // stopped making progress; the service reports a failure and ends.
  std::function<void(const std::string& reason)> stuck;
};

// The exit status of a service that stopped because it was stuck: a
// failure, so the failure actions restart it.
inline constexpr int kStuckExitStatus = 3;
using AgentBody = std::function<int(const AgentHooks&)>;

// Runs the -service command given in `fs` and returns the exit status:
// 0 on success, 1 with one log line on failure, 2 for an unknown command.
int serviceCommand(const FlagSet& fs, const AgentBody& agent);

// The registered arguments after the program: "-service run", "-config"
// with `configPath`, every other option given (as -name=value, so no value
// can turn into an option of its own), and "-log-file" `defaultLogFile` when
// neither the options nor the file at `configPath` set a log file; likewise
// "-offline-store-dir" `defaultStoreDir` (when not empty) for the durable
// store, which a service keeps on by default. Refuses
// secrets on the command line: a service's command line is readable by
// every local user.
Result<std::vector<std::string>> serviceArguments(const FlagSet& fs, const std::string& configPath,
                                                  const std::string& defaultLogFile,
                                                  const std::string& defaultStoreDir = "");

}  // namespace kavro::agent
