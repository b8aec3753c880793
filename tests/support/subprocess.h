// Runs a real child process for tests: captures stdout and stderr into
// files, supports signals, and bounds every wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kavro::testing {

struct RunResult {
  int exitCode = -1;  // -1 when killed by a signal or timed out
  int signal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
};

class Subprocess {
 public:
  // `env` entries "K=V" are added to (or replace in) the inherited environment;
  // an entry "K" alone removes K. With `ownGroup` the child leads a new
  // process group, so what it starts can be signalled with it.
  Subprocess(std::vector<std::string> argv, std::vector<std::string> env = {}, std::string cwd = "",
             bool ownGroup = false);
  ~Subprocess();  // kills the child (and its group, if it has one) if still running

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // The whole process group (only with `ownGroup`; else the child alone).
  void signalGroup(int sig);
  // Waits up to `timeout`; on timeout kills the child with SIGKILL.
  RunResult wait(std::chrono::milliseconds timeout);
  // Whether the child has ended (reaped now if so; `wait` still tells how).
  bool finished();
  // Current stderr contents (the child may still be running).
  std::string errSoFar() const;
  std::string outSoFar() const;
  // Polls stderr until it contains `needle` or `timeout` passes.
  bool waitForErr(const std::string& needle, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::string outPath_, errPath_;
  bool reaped_ = false;
  int status_ = 0;  // from waitpid, once reaped
  bool ownGroup_ = false;
};

RunResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout,
              std::vector<std::string> env = {}, std::string cwd = "");

// Log lines without their "date time kavro-metrics: " prefix.
std::vector<std::string> logMessages(const std::string& stderrText);

// A fresh empty directory under /tmp, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace kavro::testing
