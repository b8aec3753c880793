// The process provider on real /proc, with real child processes under odd
// names: a copy of sleep whose file name holds a blank, "+" and "#", one
// whose name the kernel cuts at 15 characters, and a forked child that
// renames itself with control characters and bytes that are not UTF-8.
#include "host/process_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host_stats_linux.h"
#include "providers/process_provider.h"
#include "wire/encode.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string commOf(pid_t pid) {
  std::string s = slurp(fs::path("/proc") / std::to_string(pid) / "comm");
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// "Key:  value kB" of /proc/<pid>/status, or of io with "key: value".
uint64_t field(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  ADD_FAILURE() << "no " << key;
  return 0;
}

// A child process that is killed and reaped when the test ends, however it ends.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  ~Child() { reap(); }
  pid_t pid() const { return pid_; }
  void reap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// Dies with the test process even if the test crashes before reaping it.
void dieWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
}

std::unique_ptr<Child> spawnProgram(const fs::path& exe, std::vector<std::string> args) {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    dieWithParent(parent);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  return std::make_unique<Child>(pid);
}

std::unique_ptr<Child> spawnRenamed(const std::string& comm) {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    dieWithParent(parent);
    ::prctl(PR_SET_NAME, comm.c_str());
    for (;;) ::pause();
  }
  return std::make_unique<Child>(pid);
}

// Bounded wait until the child shows the expected command name.
bool waitForComm(pid_t pid, const std::string& comm) {
  for (int i = 0; i < 500; ++i) {
    if (commOf(pid) == comm) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Bounded wait until a freshly started program is asleep and done loading:
// its I/O and memory figures hold still across a short pause.
bool waitUntilSettled(pid_t pid) {
  fs::path dir = fs::path("/proc") / std::to_string(pid);
  auto snapshot = [&] { return slurp(dir / "io") + slurp(dir / "statm"); };
  for (int i = 0; i < 250; ++i) {
    std::string before = snapshot();
    std::this_thread::sleep_for(20ms);
    std::string stat = slurp(dir / "stat");
    size_t close = stat.rfind(')');
    bool sleeping = close != std::string::npos && stat.compare(close, 3, ") S") == 0;
    if (sleeping && snapshot() == before) return true;
  }
  return false;
}

std::vector<const wire::Metric*> rowsOf(const providers::MetricList& ms, pid_t pid) {
  std::vector<const wire::Metric*> out;
  std::string suffix = "/" + std::to_string(pid);
  for (const auto& m : ms) {
    if (m.Device.ends_with(suffix)) out.push_back(&m);
  }
  return out;
}

std::string payloadOf(const wire::Metric& m) {
  wire::Encoded enc;
  EXPECT_TRUE(wire::encodeMetric(enc, m, "", "", wire::SystemTime{}));
  return enc.payload;
}

class ProcessLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-it-proc-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path copySleep(const std::string& name) {
    fs::path p = dir_ / name;
    fs::copy_file("/bin/sleep", p, fs::copy_options::overwrite_existing);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  fs::path dir_;
  std::unique_ptr<host::HostStats> hs_ = host::newLinuxHostStats("/proc");
  std::shared_ptr<Context> ctx_ = Context::background();
};

TEST_F(ProcessLinux, RowsOfOddlyNamedChildrenAgreeWithProc) {
  const std::string odd = "kv odd+name#1";
  const std::string longName = "kv-very-long-process+x#2";
  fs::path oddExe = copySleep(odd);
  fs::path longExe = copySleep(longName);
  auto wallBefore = std::chrono::system_clock::now();
  auto a = spawnProgram(oddExe, {oddExe.string(), "300"});
  auto b = spawnProgram(longExe, {longExe.string(), "300"});
  ASSERT_TRUE(waitForComm(a->pid(), odd));
  ASSERT_TRUE(waitForComm(b->pid(), longName.substr(0, 15)));
  ASSERT_TRUE(waitUntilSettled(a->pid()));
  ASSERT_TRUE(waitUntilSettled(b->pid()));

  config::Config cfg;
  cfg.Host = "it host";
  cfg.ProcessNames = {"^kv odd\\+name#1$", "kv-very-long-process\\+x"};
  providers::ProcessProvider provider(cfg, *hs_);
  auto ms = provider.Collect(*ctx_);
  ASSERT_TRUE(ms) << ms.error().message();

  struct Want {
    const Child& child;
    std::string name, device, topicDevice;
    fs::path exe;
  } wants[] = {
      {*a, odd, "kv_odd+name#1/" + std::to_string(a->pid()),
       "kv_odd_name_1_" + std::to_string(a->pid()), oddExe},
      {*b, longName, "kv-very-long-process+x#2/" + std::to_string(b->pid()),
       "kv-very-long-process_x_2_" + std::to_string(b->pid()), longExe},
  };
  for (const auto& w : wants) {
    pid_t pid = w.child.pid();
    auto rows = rowsOf(*ms, pid);
    std::vector<std::string> names;
    for (auto* r : rows) names.push_back(r->Name);
    ASSERT_EQ(names, (std::vector<std::string>{"$info", "cpu_percent", "mem_rss_bytes",
                                               "mem_vms_bytes", "mem_percent", "io_read_bytes",
                                               "io_write_bytes", "io_read_count", "io_write_count",
                                               "threads", "fds", "uptime_seconds"}))
        << w.name;
    std::map<std::string, double> v;
    for (auto* r : rows) {
      v[r->Name] = r->Value;
      EXPECT_EQ(r->Device, w.device);
      EXPECT_EQ(r->Topic, "metrics/process/it_host/" + w.topicDevice + "/" + r->Name);
      EXPECT_EQ(r->Source, "process");
    }

    // The figures, read here straight from /proc while the child sleeps.
    fs::path procDir = fs::path("/proc") / std::to_string(pid);
    std::string status = slurp(procDir / "status");
    std::string io = slurp(procDir / "io");
    EXPECT_EQ(v["mem_rss_bytes"], field(status, "VmRSS") * 1024.0);
    EXPECT_EQ(v["mem_vms_bytes"], field(status, "VmSize") * 1024.0);
    EXPECT_EQ(v["threads"], field(status, "Threads"));
    EXPECT_EQ(v["io_read_bytes"], field(io, "rchar"));
    EXPECT_EQ(v["io_write_bytes"], field(io, "wchar"));
    EXPECT_EQ(v["io_read_count"], field(io, "syscr"));
    EXPECT_EQ(v["io_write_count"], field(io, "syscw"));
    double fds = std::distance(fs::directory_iterator(procDir / "fd"), fs::directory_iterator());
    EXPECT_EQ(v["fds"], fds);
    uint64_t memTotal = field(slurp("/proc/meminfo"), "MemTotal") * 1024;
    EXPECT_EQ(v["mem_percent"],
              static_cast<double>(100 * static_cast<float>(field(status, "VmRSS") * 1024) /
                                  static_cast<float>(memTotal)));
    EXPECT_GE(v["cpu_percent"], 0);
    EXPECT_LT(v["cpu_percent"], 100);
    // The boot time is known to the second, so allow a little either side.
    double sinceSpawn =
        std::chrono::duration<double>(std::chrono::system_clock::now() - wallBefore).count();
    EXPECT_GT(v["uptime_seconds"], -1.0);
    EXPECT_LT(v["uptime_seconds"], sinceSpawn + 1.5);

    std::string cmdline = w.exe.string() + " 300";
    std::string payload = payloadOf(*rows[0]);
    std::string head = "{\"pid\":" + std::to_string(pid) + ",\"name\":\"" + w.name +
                       "\",\"exe\":\"" + w.exe.string() + "\",\"cmdline\":\"" + cmdline +
                       "\",\"status\":\"\",\"created\":\"";
    EXPECT_EQ(payload.substr(0, head.size()), head);
    EXPECT_TRUE(payload.ends_with("Z\"}")) << payload;
  }

  // The second scan of the same processes sends no "$info".
  auto again = provider.Collect(*ctx_);
  ASSERT_TRUE(again);
  for (const auto& m : *again) EXPECT_NE(m.Name, "$info") << m.Device;

  // A child that died but is not reaped yet (a zombie) and one that is gone.
  ::kill(a->pid(), SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, a->pid(), &info, WEXITED | WNOWAIT), 0);
  pid_t goneB = b->pid();
  b->reap();
  auto late = provider.Collect(*ctx_);
  ASSERT_TRUE(late);
  std::vector<std::string> zombieRows;
  for (auto* r : rowsOf(*late, a->pid())) zombieRows.push_back(r->Name);
  // A zombie keeps its name and times but has no address space any more;
  // its executable can no longer be read, which changes its identity.
  EXPECT_EQ(zombieRows,
            (std::vector<std::string>{"$info", "cpu_percent", "io_read_bytes", "io_write_bytes",
                                      "io_read_count", "io_write_count", "threads", "fds",
                                      "uptime_seconds"}));
  EXPECT_TRUE(rowsOf(*late, goneB).empty());
  ASSERT_EQ(provider.infoCache().size(), 1u);
  EXPECT_EQ(provider.infoCache().begin()->first, wants[0].device);
}

TEST_F(ProcessLinux, ControlCharactersAndBadUtf8StayOutOfTopics) {
  const std::string comm = "kv\tctl\x01\xff";
  auto c = spawnRenamed(comm);
  ASSERT_TRUE(waitForComm(c->pid(), comm));
  config::Config cfg;
  cfg.Host = "h";
  cfg.ProcessNames = {"^kv\tctl"};
  providers::ProcessProvider provider(cfg, *hs_);
  auto ms = provider.Collect(*ctx_);
  ASSERT_TRUE(ms);
  auto rows = rowsOf(*ms, c->pid());
  ASSERT_FALSE(rows.empty());
  std::string pid = std::to_string(c->pid());
  EXPECT_EQ(rows[0]->Device, "kv_ctl_\uFFFD/" + pid);
  EXPECT_EQ(rows[0]->Topic, "metrics/process/h/kv_ctl_\uFFFD_" + pid + "/$info");
  std::string payload = payloadOf(*rows[0]);
  EXPECT_NE(payload.find(R"("name":"kv\tctl\u0001\ufffd")"), std::string::npos) << payload;
}

// The scan skips processes by their short name without opening them, so
// that name must be the one opening them gives, for every process there is,
// and must not be offered when the kernel cut it (newlines in a name too).
TEST_F(ProcessLinux, AQuickNameIsTheNameOfTheOpenedProcess) {
  auto cut = spawnRenamed("kv-fifteen-char");
  auto newline = spawnRenamed("kv\nline");
  ASSERT_TRUE(waitForComm(cut->pid(), "kv-fifteen-char"));
  ASSERT_TRUE(waitForComm(newline->pid(), "kv\nline"));
  EXPECT_FALSE(hs_->quickProcessName(cut->pid()));
  EXPECT_EQ(hs_->quickProcessName(newline->pid()), "kv\nline");

  auto pids = hs_->pids();
  ASSERT_TRUE(pids);
  size_t compared = 0;
  for (int32_t pid : *pids) {
    auto quick = hs_->quickProcessName(pid);
    auto proc = hs_->openProcess(pid);
    if (!quick || !proc) continue;  // a cut name, or gone meanwhile
    auto name = (*proc)->name();
    ASSERT_TRUE(name);
    // A process may rename itself between the two reads; ours do not.
    if (pid == newline->pid() || pid == ::getpid()) EXPECT_EQ(*quick, *name);
    if (*quick == *name) ++compared;
  }
  EXPECT_GE(compared, 2u);
  EXPECT_FALSE(hs_->quickProcessName(-1));
}

// Without privilege over a process, only the refused figures are missing.
TEST_F(ProcessLinux, RefusedQueriesFailAloneForAnUnprivilegedReader) {
  pid_t target = ::getpid();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    unsigned char bits = 0;
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      auto p = host::openLinuxProcess("/proc", target);
      if (p) {
        auto& proc = **p;
        bits |= proc.name().has_value() << 0;
        bits |= proc.cmdline().has_value() << 1;
        bits |= proc.createTimeMs().has_value() << 2;
        bits |= proc.numThreads().has_value() << 3;
        bits |= !proc.exe().has_value() << 4;
        bits |= !proc.ioCounters().has_value() << 5;
        bits |= !proc.numFDs().has_value() << 6;
        bits |= 0x80;
      }
    }
    (void)!::write(fds[1], &bits, 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  unsigned char bits = 0;
  ASSERT_EQ(::read(fds[0], &bits, 1), 1);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (::getuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  EXPECT_EQ(bits, 0xFF);
}

}  // namespace
}  // namespace kavro
