// POSIX child processes and owner-only files, against real processes and a
// real file system.
#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/owner_file.h"
#include "support/subprocess.h"

namespace kavro::platform {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<ChildProcess> sh(const std::string& script) {
  auto c = ChildProcess::start("/bin/sh", {"-c", script});
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ChildProcess, ExitStatusInGoWording) {
  struct Case {
    std::string script;
    std::string text;
    bool success;
  };
  const std::vector<Case> cases = {
      {"exit 0", "exit status 0", true},
      {"exit 3", "exit status 3", false},
      {"kill -KILL $$", "signal: killed", false},
      {"kill -TERM $$", "signal: terminated", false},
  };
  for (const auto& c : cases) {
    auto child = sh(c.script);
    ASSERT_TRUE(child);
    auto st = child->waitFor(10s);
    ASSERT_TRUE(st.has_value()) << c.script;
    EXPECT_EQ(st->text(), c.text);
    EXPECT_EQ(st->success(), c.success);
  }
}

TEST(ChildProcess, SeveralWaitersLearnTheSameOutcome) {
  auto child = sh("sleep 0.2; exit 7");
  ASSERT_TRUE(child);
  std::vector<std::thread> waiters;
  std::vector<int> codes(4, -1);
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] { codes[i] = child->wait().code; });
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(codes, std::vector<int>(4, 7));
  // An ended child answers at once, and again.
  ASSERT_TRUE(child->waitFor(0ms).has_value());
  EXPECT_EQ(child->waitFor(0ms)->code, 7);
}

TEST(ChildProcess, WaitForTimesOutWhileRunning) {
  auto child = sh("exec sleep 30");
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->waitFor(50ms).has_value());
  ASSERT_TRUE(child->kill().has_value());
  auto st = child->waitFor(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->text(), "signal: killed");
}

TEST(ChildProcess, InterruptReachesChildEvenWhenAgentBlocksSigint) {
  // The agent's signal watch may block SIGINT; the child must not inherit it.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto child = sh("trap 'exit 5' INT; while :; do sleep 0.05; done");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(200ms);  // let the shell install its trap
  ASSERT_TRUE(child->interrupt().has_value());
  auto st = child->waitFor(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 5);
  auto again = child->interrupt();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "os: process already finished");
  EXPECT_FALSE(child->kill().has_value());
}

TEST(ChildProcess, OwnGroupNullStdinInheritedCwd) {
  kavro::testing::TempDir dir;
  const std::string out = dir.path() + "/facts";
  auto child = ChildProcess::start(
      "/bin/sh", {"-c",
                  "{ cut -d' ' -f5 /proc/$$/stat; readlink /proc/$$/fd/0; pwd; echo $KAVRO_PROBE; }"
                  " > \"$1\"",
                  "sh", out});
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE((*child)->waitFor(10s).has_value());
  std::istringstream facts(slurp(out));
  std::string pgid, stdinPath, cwd;
  std::getline(facts, pgid);
  std::getline(facts, stdinPath);
  std::getline(facts, cwd);
  EXPECT_EQ(pgid, std::to_string((*child)->pid()));
  EXPECT_NE(std::stoi(pgid), getpgrp());
  EXPECT_EQ(stdinPath, "/dev/null");
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(cwd, here);
}

TEST(ChildProcess, OnlyTheStandardStreamsAreInherited) {
  kavro::testing::TempDir dir;
  const int leaky = open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaky, 3);
  const std::string out = dir.path() + "/fds";
  auto child = ChildProcess::start(
      "/bin/sh", {"-c", "if [ -e /proc/$$/fd/$2 ]; then echo open; else echo closed; fi > \"$1\"",
                  "sh", out, std::to_string(leaky)});
  close(leaky);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE((*child)->waitFor(10s).has_value());
  EXPECT_EQ(slurp(out), "closed\n");
}

// The agent's settings (its password, the log sink's key) are no business of
// the child's; everything else it inherits. POSIX names keep their case.
TEST(ChildProcess, TheAgentsOwnVariablesStayBehind) {
  kavro::testing::TempDir dir;
  const std::string out = dir.path() + "/env";
  const std::vector<std::pair<std::string, bool>> vars = {
      {"KAVRO_PASSWORD", false},
      {"KAVRO_LOGGING_API_KEY", false},
      {"KAVRO_", false},
      {"KAVROX", true},
      {"kavro_lower", true},
      {"NOT_KAVRO_X", true},
      {"PATH", true},
  };
  for (const auto& [name, kept] : vars) {
    if (name != "PATH") ASSERT_EQ(::setenv(name.c_str(), "s3cret", 1), 0);
  }
  auto child = ChildProcess::start("/bin/sh", {"-c", "env > \"$1\"", "sh", out});
  for (const auto& [name, kept] : vars) {
    if (name != "PATH") ::unsetenv(name.c_str());
  }
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE((*child)->waitFor(10s).has_value());
  std::set<std::string> names;
  std::istringstream env(slurp(out));
  for (std::string line; std::getline(env, line);) names.insert(line.substr(0, line.find('=')));
  for (const auto& [name, kept] : vars) EXPECT_EQ(names.count(name), kept ? 1u : 0u) << name;
}

TEST(ChildProcess, StartFailuresNameTheProgram) {
  auto missing = ChildProcess::start("/nonexistent/vector", {"--config", "x"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/vector: no such file or directory");
  auto notOnPath = ChildProcess::start("kavro-no-such-program", {});
  ASSERT_FALSE(notOnPath.has_value());
  EXPECT_EQ(notOnPath.error().message(),
            "exec: \"kavro-no-such-program\": executable file not found in $PATH");
  auto onPath = ChildProcess::start("true", {});
  ASSERT_TRUE(onPath.has_value());
  EXPECT_EQ((*onPath)->wait().code, 0);
}

TEST(OwnerFile, CreatesOwnerOnlyAndFixesAnExistingMode) {
  kavro::testing::TempDir dir;
  const std::string fresh = dir.path() + "/fresh.yaml";
  ASSERT_TRUE(writeOwnerOnlyFile(fresh, "key: 1\n").has_value());
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(fresh), "key: 1\n");

  const std::string old = dir.file("old.yaml", "a much longer older content\n");
  ASSERT_EQ(chmod(old.c_str(), 0666), 0);
  ASSERT_TRUE(writeOwnerOnlyFile(old, "new\n").has_value());
  ASSERT_EQ(stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(old), "new\n");
}

TEST(OwnerFile, RefusesToWriteThroughALink) {
  kavro::testing::TempDir dir;
  const std::string target = dir.file("target", "untouched");
  const std::string link = dir.path() + "/vector.yaml";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  auto st = writeOwnerOnlyFile(link, "secret");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(slurp(target), "untouched");
  auto noDir = writeOwnerOnlyFile(dir.path() + "/missing/vector.yaml", "x");
  ASSERT_FALSE(noDir.has_value());
  EXPECT_NE(noDir.error().message().find("no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace kavro::platform
