// POSIX child processes through posix_spawnp.
//
// One reaper thread per child owns the wait. It first waits without
// reaping (WNOWAIT), publishes the outcome under the lock and only then
// reaps, so that interrupt() and kill(), which check the outcome under the
// same lock, can never signal a process id the kernel has handed on.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/child_process.h"

extern char** environ;

namespace kavro::platform {

namespace {

// Go's names for the common signals, so that texts read the same on every
// platform the agent runs on.
std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

// The agent's environment without its own settings: KAVRO_PASSWORD,
// KAVRO_LOGGING_API_KEY and the rest are none of the child's business, and
// a child hands its environment on to whatever it runs in turn.
std::vector<char*> childEnvironment() {
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "KAVRO_", 6) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ExitStatus> status;
  pid_t pid = -1;
};

void reap(const std::shared_ptr<Shared>& sh) {
  siginfo_t info{};
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(sh->pid), &info, WEXITED | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  ExitStatus st;
  if (r == 0 && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)) {
    st.signaled = true;
    st.signal = info.si_status;
    st.code = 128 + info.si_status;
  } else if (r == 0) {
    st.code = info.si_status;
  } else {
    st.code = -1;  // someone else reaped it; report it as an odd ending
  }
  std::lock_guard lk(sh->mu);
  int status = 0;
  while (waitpid(sh->pid, &status, 0) < 0 && errno == EINTR) {
  }
  sh->status = st;
  sh->cv.notify_all();
}

class PosixChild : public ChildProcess {
 public:
  explicit PosixChild(std::shared_ptr<Shared> sh) : sh_(std::move(sh)) {}

  int pid() const override { return sh_->pid; }

  Status interrupt() override { return sendSignal(SIGINT); }
  Status kill() override { return sendSignal(SIGKILL); }

  std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(sh_->mu);
    sh_->cv.wait_for(lk, timeout, [&] { return sh_->status.has_value(); });
    return sh_->status;
  }

 private:
  Status sendSignal(int sig) {
    std::lock_guard lk(sh_->mu);
    if (sh_->status) return fail("os: process already finished");
    if (::kill(sh_->pid, sig) != 0) return fail(errnoText(errno), errno);
    return {};
  }

  std::shared_ptr<Shared> sh_;
};

}  // namespace

std::string ExitStatus::text() const {
  if (signaled) return "signal: " + signalName(signal);
  return "exit status " + std::to_string(code);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::string& program,
                                                          const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Only the three standard streams pass to the child: sockets and files
  // some library opened without close-on-exec stay with the agent.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  // Its own process group keeps a terminal's Ctrl+C away from the child;
  // a clean signal state undoes whatever the agent's signal watch set up.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> env = childEnvironment();
  pid_t pid = -1;
  int err = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    if (program.find('/') == std::string::npos && err == ENOENT) {
      return fail("exec: \"" + program + "\": executable file not found in $PATH", err);
    }
    return fail("fork/exec " + program + ": " + errnoText(err), err);
  }
  auto sh = std::make_shared<Shared>();
  sh->pid = pid;
  std::thread([sh] { reap(sh); }).detach();
  return std::unique_ptr<ChildProcess>(new PosixChild(sh));
}

}  // namespace kavro::platform
