// A child process started with stdin from the null device, stdout and stderr
// inherited, working directory inherited, the environment inherited except
// every variable whose name starts with "KAVRO_" (on Windows in any letter
// case, as Windows compares names), and in a process group of its own
// (Windows: CREATE_NEW_PROCESS_GROUP) so that a console interrupt aimed at
// the agent does not reach it.
//
// Exactly one reaper thread waits for the child; any number of threads may
// wait on the outcome. Thread-safety: all members may be called concurrently.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace kavro::platform {

struct ExitStatus {
  int code = 0;  // exit code, or 128 + signal on POSIX
  bool signaled = false;
  int signal = 0;
  // "exit status 3" / "signal: killed", in Go's wording
  std::string text() const;
  bool success() const { return !signaled && code == 0; }
};

class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> start(const std::string& program,
                                                     const std::vector<std::string>& args);
  virtual ~ChildProcess() = default;

  virtual int pid() const = 0;
  // Polite stop request: SIGINT on POSIX. Fails on Windows with the OS error.
  virtual Status interrupt() = 0;
  // Forced termination: SIGKILL / TerminateProcess.
  virtual Status kill() = 0;
  // Waits for the exit; nullopt when `timeout` passed first. A child that has
  // already ended answers at once.
  virtual std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout) = 0;
  ExitStatus wait() { return *waitFor(std::chrono::hours(24 * 365)); }
};

}  // namespace kavro::platform
