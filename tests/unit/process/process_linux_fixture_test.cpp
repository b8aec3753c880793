// The Linux per-process queries against small procfs trees built per test.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/process_linux.h"

namespace kavro::host {
namespace {

namespace fs = std::filesystem;
using namespace std::literals;

class ProcTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("kv-proc-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    write("stat", "cpu  1 2 3 4\nbtime 1700000000\nprocesses 5\n");
    write("meminfo", "MemTotal:       1000000 kB\nMemFree: 5 kB\n");
    write("uptime", "1050.00 2000.00\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& rel, std::string_view text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  // A process started 1000 s after boot with 3 s user and 2 s system time.
  void addProcess(int pid, std::string_view comm, std::string_view cmdline) {
    std::string p = std::to_string(pid);
    long tps = ::sysconf(_SC_CLK_TCK);
    write(p + "/stat", fmt::format("{} ({}) S 1 1 1 0 -1 0 0 0 0 0 {} {} 0 0 20 0 4 0 {} 1 1\n",
                                   pid, comm, 3 * tps, 2 * tps, 1000 * tps));
    write(p + "/status", "Name:\tx\nVmSize:\t    2048 kB\nVmRSS:\t    1000 kB\nThreads:\t4\n");
    write(p + "/io", "rchar: 11\nwchar: 22\nsyscr: 3\nsyscw: 4\n");
    write(p + "/cmdline", cmdline);
    fs::create_directories(root_ / p / "fd");
    for (int fd = 0; fd < 3; ++fd)
      fs::create_symlink("/dev/null", root_ / p / "fd" / std::to_string(fd));
  }
  std::string root() const { return root_.string(); }

  fs::path root_;
};

TEST_F(ProcTree, ReadsEveryFigure) {
  addProcess(42, "kv odd+name#1",
             "/tmp/kv odd+name#1\0"
             "100\0"s);
  fs::create_symlink("/tmp/kv odd+name#1", root_ / "42" / "exe");
  auto p = openLinuxProcess(root(), 42);
  ASSERT_TRUE(p) << p.error().message();
  auto& proc = **p;
  EXPECT_EQ(proc.pid(), 42);
  EXPECT_EQ(proc.name().value(), "kv odd+name#1");
  EXPECT_EQ(proc.exe().value(), "/tmp/kv odd+name#1");
  EXPECT_EQ(proc.cmdline().value(), "/tmp/kv odd+name#1 100");
  EXPECT_EQ(proc.createTimeMs().value(), 1700000000000 + 1000000);
  auto ctx = Context::background();
  // 5 busy seconds over 50 seconds alive (uptime 1050, started at 1000).
  EXPECT_NEAR(proc.cpuPercent(*ctx).value(), 10.0, 1e-9);
  auto mem = proc.memoryInfo().value();
  EXPECT_EQ(mem.rss, 1000u * 1024);
  EXPECT_EQ(mem.vms, 2048u * 1024);
  EXPECT_EQ(proc.memoryPercent().value(), 100.0f * 1024000.0f / 1024000000.0f);
  auto io = proc.ioCounters().value();
  EXPECT_EQ(io.readBytes, 11u);
  EXPECT_EQ(io.writeBytes, 22u);
  EXPECT_EQ(io.readCount, 3u);
  EXPECT_EQ(io.writeCount, 4u);
  EXPECT_EQ(proc.numThreads().value(), 4);
  EXPECT_EQ(proc.numFDs().value(), 3);
}

TEST_F(ProcTree, MissingOrUnreadableEntriesFailOnlyTheirQuery) {
  addProcess(7, "kthreadd", "");
  write("7/status", "Name:\tkthreadd\nThreads:\t1\n");  // kernel thread: no Vm lines
  fs::remove(root_ / "7" / "io");
  fs::create_directories(root_ / "7" / "io");  // a directory where a file belongs
  fs::remove_all(root_ / "7" / "fd");
  auto p = openLinuxProcess(root(), 7);
  ASSERT_TRUE(p);
  auto& proc = **p;
  EXPECT_EQ(proc.name().value(), "kthreadd");
  EXPECT_FALSE(proc.exe());
  EXPECT_EQ(proc.cmdline().value(), "");
  EXPECT_FALSE(proc.memoryInfo());
  EXPECT_FALSE(proc.memoryPercent());
  EXPECT_FALSE(proc.ioCounters());
  EXPECT_FALSE(proc.numFDs());
  EXPECT_TRUE(proc.numThreads());
  EXPECT_TRUE(proc.createTimeMs());
}

TEST_F(ProcTree, VanishedOrGarbledProcessCannotBeOpened) {
  EXPECT_FALSE(openLinuxProcess(root(), 99));
  EXPECT_FALSE(openLinuxProcess(root(), -1));
  write("98/stat", "98 (cut");
  EXPECT_FALSE(openLinuxProcess(root(), 98));
  // Gone after opening: later queries fail, none crashes.
  addProcess(97, "sleep", "sleep\0"s);
  auto p = openLinuxProcess(root(), 97);
  ASSERT_TRUE(p);
  fs::remove_all(root_ / "97");
  EXPECT_EQ((*p)->name().value(), "sleep");
  EXPECT_FALSE((*p)->cmdline());
  EXPECT_FALSE((*p)->memoryInfo());
  EXPECT_FALSE((*p)->ioCounters());
}

TEST_F(ProcTree, HugeCommandLineIsCutAndTruncatedNameExtended) {
  std::string huge = "/opt/kv-very-long-process-name";
  huge += '\0';
  huge += std::string(3 << 20, 'a');
  addProcess(55, "kv-very-long-pr", huge);
  auto p = openLinuxProcess(root(), 55);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->name().value(), "kv-very-long-process-name");
  auto cmd = (*p)->cmdline();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->size(), size_t{1} << 20);
  EXPECT_TRUE(cmd->starts_with("/opt/kv-very-long-process-name a"));
}

TEST_F(ProcTree, FirstArgumentCutByTheReadLimitDoesNotNameTheProcess) {
  // A base name that starts with the command name and would be cut short.
  std::string arg0 = "/" + std::string(8000, 'd') + "/kv-very-long-pr" + std::string(400, 'x');
  addProcess(56, "kv-very-long-pr", arg0);
  auto p = openLinuxProcess(root(), 56);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->name().value(), "kv-very-long-pr");
}

TEST_F(ProcTree, ZeroMemTotalGivesNoShare) {
  addProcess(5, "x", "");
  write("meminfo", "MemTotal:       0 kB\n");
  auto p = openLinuxProcess(root(), 5);
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->memoryInfo());
  EXPECT_FALSE((*p)->memoryPercent());
}

}  // namespace
}  // namespace kavro::host
