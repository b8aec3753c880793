// Running as a Windows service: registering and removing it with the Service
// Control Manager, and being the service the manager starts. The agent's
// own wiring (which options go on the registered command line) is not here;
// this is the OS side only.
//
// Errors are one clear text each ("the service kavro-metrics is already
// installed", "access denied: run this as an administrator"), with the
// Windows error code kept in Error::code(). On other systems every call
// fails with "windows services are not available on this system".
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace kavro::platform::service {

// Start pending covers the agent's start-up up to the publisher (which waits
// up to 10 s for the broker); stop pending covers the log shipper's 5 s grace
// and the MQTT disconnect.
inline constexpr std::chrono::milliseconds kStartWaitHint{30'000};
inline constexpr std::chrono::milliseconds kStopWaitHint{20'000};
// How long uninstall waits for a running service to stop.
inline constexpr std::chrono::milliseconds kUninstallStopWait{30'000};

struct InstallRequest {
  std::string name;
  std::string displayName;
  std::string description;
  // The complete command line, program first, already quoted for Windows.
  std::string commandLine;
};

// Registers an own-process service: automatic start, LocalSystem, the
// description, and restarts 10 s, 30 s and 60 s after a failure (a crash or
// a stop with a non-zero exit status).
Status install(const InstallRequest& req);

// install(), or, when the service exists already, the same settings given to
// the existing registration (stopping a running service first and waiting up
// to `stopWait`), so that a package can register it on every install, repair
// and upgrade. Returns true when it replaced a registration.
Result<bool> installOrReplace(const InstallRequest& req,
                              std::chrono::milliseconds stopWait = kUninstallStopWait);

// Asks the Service Control Manager to start the service; one that runs
// already is no error. Does not wait for it to run.
Status start(std::string_view name);

// Values the package keeps between its runs (the properties of the last
// install), under HKLM\SOFTWARE\<product>. An absent value reads as "".
Result<std::string> remembered(std::string_view product, std::string_view name);
Status remember(std::string_view product, std::string_view name, std::string_view value);

// Stops the service when it runs (waiting up to `stopWait`), then removes it.
Status uninstall(std::string_view name, std::chrono::milliseconds stopWait = kUninstallStopWait);

// Waits up to `limit` until the service is gone for good: a removed service
// stays, marked for deletion, while anyone holds a handle to it, and a
// package that registers it again at once must not find that one.
Status waitUntilRemoved(std::string_view name, std::chrono::milliseconds limit);

// The running service as its body sees it. Thread-safe.
class Host {
 public:
  virtual ~Host() = default;
  // Cancelled by the Stop and Shut-down controls.
  virtual ContextPtr stopContext() = 0;
  // Start pending becomes running; Stop and Shut-down are accepted from now.
  virtual void reportRunning() = 0;
  // For an error that ends the process from within the body: the manager
  // learns that the service stopped with `exitStatus` (non-zero counts as a
  // failure) before the process goes, rather than waiting on a start that
  // never ends.
  virtual void reportStopped(int exitStatus) = 0;
  // For a body that no longer makes progress and cannot return: reports the
  // service stopped with `exitStatus` (non-zero) and ends the process at once,
  // without waiting for threads that may never finish. Does not return.
  [[noreturn]] virtual void abandon(int exitStatus) = 0;
};

// Connects this process to the Service Control Manager as service `name`,
// makes the executable's folder the working directory and runs `body` on the
// service's thread, reporting start pending before it and stopped after it
// (with body's return value as the exit status). Returns that value. Fails
// when the process was not started by the Service Control Manager.
Result<int> run(std::string_view name, std::function<int(Host&)> body);

// This program's absolute path, and the folder for programs' shared data
// (%ProgramData%).
Result<std::string> executablePath();
Result<std::string> programDataDir();

// The text install/uninstall give for a Windows error code in the context of
// service `name`; exposed for tests.
std::string describeError(std::string_view name, unsigned long code);

}  // namespace kavro::platform::service
