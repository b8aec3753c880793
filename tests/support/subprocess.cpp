#include "support/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kavro::testing {

namespace {
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
std::string uniqueTemp(const char* tag) {
  char tmpl[] = "/tmp/kavro-test-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  return std::string(tmpl) + tag;
}
}  // namespace

Subprocess::Subprocess(std::vector<std::string> argv, std::vector<std::string> env, std::string cwd,
                       bool ownGroup)
    : ownGroup_(ownGroup) {
  outPath_ = uniqueTemp(".out");
  errPath_ = uniqueTemp(".err");
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& kv : env) {
    auto eq = kv.find('=');
    if (eq == std::string::npos)
      vars.erase(kv);
    else
      vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::vector<std::string> envStrings;
  for (auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup_) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
}

Subprocess::~Subprocess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
  ::unlink(outPath_.substr(0, outPath_.size() - 4).c_str());
  ::unlink(errPath_.substr(0, errPath_.size() - 4).c_str());
}

void Subprocess::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

void Subprocess::signalGroup(int sig) {
  if (!ownGroup_) {
    signal(sig);
    return;
  }
  // A group outlives its leader while any member lives, and its id is not
  // handed out again until then: signalled even once the leader is reaped.
  if (pid_ > 0) ::kill(-pid_, sig);
}

RunResult Subprocess::wait(std::chrono::milliseconds timeout) {
  RunResult r;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!finished()) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
      r.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status_)) r.exitCode = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) r.signal = WTERMSIG(status_);
  r.out = readFile(outPath_);
  r.err = readFile(errPath_);
  return r;
}

bool Subprocess::finished() {
  if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

std::string Subprocess::errSoFar() const { return readFile(errPath_); }
std::string Subprocess::outSoFar() const { return readFile(outPath_); }

bool Subprocess::waitForErr(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (errSoFar().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return errSoFar().find(needle) != std::string::npos;
}

RunResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout,
              std::vector<std::string> env, std::string cwd) {
  Subprocess p(std::move(argv), std::move(env), std::move(cwd));
  return p.wait(timeout);
}

std::vector<std::string> logMessages(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  const std::string tag = " kavro-metrics: ";
  while (std::getline(in, line)) {
    auto p = line.find(tag);
    // "YYYY/MM/DD HH:MM:SS" is 19 characters.
    if (p == 19) out.push_back(line.substr(p + tag.size()));
  }
  return out;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/kavro-dir-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}
std::string TempDir::file(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

}  // namespace kavro::testing
