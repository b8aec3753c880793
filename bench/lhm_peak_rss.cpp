// Peak resident memory for hostile LibreHardwareMonitor documents: shapes
// that are small on the wire and large as a tree, each filled up to the
// agent's body limit (8 MiB). Every shape runs in a process of its own, so
// one shape's peak cannot hide in another's.
//
//   cmake --preset default -DKAVRO_BUILD_BENCH=ON
//   cmake --build build --target lhm_peak_rss kavro-metrics
//   build/bench/lhm_peak_rss                              # the reader alone
//   build/bench/lhm_peak_rss -agent build/kavro-metrics   # and the whole agent
//   build/bench/lhm_peak_rss -shape tiny -agent build/kavro-metrics -cycles 10 -no-length
//
// The reader alone: the document is generated first; then the peak (VmHWM)
// is reset through /proc/self/clear_refs and the document is decoded and
// walked in both modes, as a collection does. "reader" is the peak above the
// resident size before decoding, "process" the whole process's peak.
//
// The whole agent: this program serves the shape at 127.0.0.1:8085, the
// address the agent reads (in a network namespace of its own where the
// system allows one), and runs `kavro-metrics -dry-run -disable-local
// -interval 1` (the default `hardware: [gpu]`) in a temporary directory for
// `-cycles` cycles (3); the figure is the agent's ru_maxrss after it has
// stopped. `-no-length` leaves Content-Length out of the responses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "providers/gpu_lhm_parse.h"

extern char** environ;

namespace {

namespace lhm = kavro::providers::lhm;
using namespace std::chrono_literals;

constexpr std::size_t kCap = lhm::Limits{}.maxBodyBytes;

// `head`, then `item` joined by commas as often as fits under the cap, then
// `tail`.
std::string fill(const std::string& head, const std::string& item, const std::string& tail) {
  std::string s;
  s.reserve(kCap);
  s += head;
  bool first = true;
  while (s.size() + item.size() + 1 + tail.size() <= kCap) {
    if (!first) s += ',';
    s += item;
    first = false;
  }
  s += tail;
  return s;
}

// A chain of `levels` nodes, each the only child of the one above; `open`
// starts a node and its Children list.
std::string chain(std::size_t levels, const std::string& open) {
  std::string s;
  for (std::size_t i = 1; i < levels; ++i) s += open;
  s += "{}";
  for (std::size_t i = 1; i < levels; ++i) s += "]}";
  return s;
}

// The deepest chain that stays inside the nesting bound (10000 JSON levels:
// the root object and its list, then two per node).
constexpr std::size_t kChainLevels = 4999;

struct Shape {
  const char* name;
  const char* what;
  std::function<std::string()> make;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"sound", "a desktop with one GPU (reference)",
       [] {
         return std::string(
             R"j({"id":0,"Text":"Sensor","Children":[{"id":1,"Text":"PC","Children":[)j"
             R"j({"id":2,"Text":"AMD Ryzen 7","HardwareId":"/amdcpu/0","Children":[)j"
             R"j({"id":3,"Text":"Core (Tctl/Tdie)","Type":"Temperature","SensorId":"/amdcpu/0/temperature/0","Value":"48,3 °C"}]},)j"
             R"j({"id":4,"Text":"NVIDIA GeForce RTX 3060","HardwareId":"/gpu-nvidia/0","Children":[)j"
             R"j({"id":5,"Text":"GPU Core","Type":"Load","SensorId":"/gpu-nvidia/0/load/0","Value":"37,5 %"},)j"
             R"j({"id":6,"Text":"GPU Memory Used","Type":"SmallData","SensorId":"/gpu-nvidia/0/smalldata/1","Value":"1,5 GB"}]}]}]})j");
       }},
      {"empty", "{} children", [] { return fill(R"({"Children":[)", "{}", "]}"); }},
      {"null", "null children", [] { return fill(R"({"Children":[)", "null", "]}"); }},
      {"tiny", "{\"id\":1} children, the cheapest non-empty node",
       [] { return fill(R"({"Children":[)", R"({"id":1})", "]}"); }},
      {"deep", "empty chains at the nesting bound, side by side",
       [] { return fill(R"({"Children":[)", chain(kChainLevels, R"({"Children":[)"), "]}"); }},
      {"deep_ids", "chains at the nesting bound, every node with an id",
       [] {
         return fill(R"({"Children":[)", chain(kChainLevels, R"({"id":1,"Children":[)"), "]}");
       }},
      {"long_string", "one 8 MiB label",
       [] {
         const std::string head = R"({"Children":[{"Text":")", tail = R"("}]})";
         return head + std::string(kCap - head.size() - tail.size(), 'a') + tail;
       }},
      {"nodes_string", "nodes up to the limit, the last with a label as long as the rest allows",
       [] {
         std::string s = R"({"Children":[)";
         for (std::size_t i = 2; i < lhm::kMaxNodes; ++i) s += R"({"id":1},)";
         const std::string head = R"({"Text":")", tail = R"("}]})";
         s += head;
         s.append(kCap - s.size() - tail.size(), 'a');
         return s + tail;
       }},
      {"strings", "nodes up to the limit, every text field just beyond the inline size",
       [] {
         // 21 characters: allocated, and few enough nodes to fill the cap.
         const std::string v(21, 'a');
         std::string node = "{";
         for (const char* k :
              {"Text", "Value", "Min", "Max", "HardwareId", "SensorId", "Type", "ImageURL"}) {
           if (node.size() > 1) node += ',';
           node += std::string("\"") + k + "\":\"" + v + "\"";
         }
         node += "}";
         return fill(R"({"Children":[)", node, "]}");
       }},
      {"sensors", "one GPU with as many reportable sensors as a collection may publish",
       [] {
         std::string s = R"({"Children":[{"Text":"GPU","HardwareId":"/gpu-nvidia/0","Children":[)";
         for (std::size_t i = 0; i < lhm::kMaxMetrics; ++i) {
           if (i > 0) s += ',';
           s +=
               R"({"id":)" + std::to_string(i) +
               R"(,"Text":"GPU Core","Min":"1,0 %","Value":"37,5 %","Max":"99,0 %","SensorId":"/gpu-nvidia/0/load/)" +
               std::to_string(i) + R"(","Type":"Load"})";
         }
         return s + "]}]}";
       }},
  };
  return all;
}

const Shape* findShape(const std::string& name) {
  for (const auto& s : shapes()) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') {
      return std::strtol(line.c_str() + n + 1, nullptr, 10);
    }
  }
  return -1;
}

bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::size_t countNodes(const lhm::LHMNode& root) {
  std::size_t n = 0;
  std::vector<const lhm::LHMNode*> stack{&root};
  while (!stack.empty()) {
    const lhm::LHMNode* x = stack.back();
    stack.pop_back();
    ++n;
    for (const auto& c : x->Children) stack.push_back(&c);
  }
  return n;
}

double mib(long kb) { return static_cast<double>(kb) / 1024.0; }

// One shape in this process; one line: doc bytes, nodes, result, reader
// peak and process peak (kB).
int runShape(const Shape& shape) {
  const std::string doc = shape.make();
  const bool reset = resetPeak();
  const long before = statusKb("VmRSS");
  std::string result;
  std::size_t nodes = 0;
  {
    auto root = lhm::decodeSensorTree(doc);
    if (!root) {
      result = "refused: " + root.error().message();
    } else {
      nodes = countNodes(*root);
      auto gpu = lhm::buildMetrics(*root, {});
      auto all = lhm::buildHardwareMetrics(
          *root, {"gpu", "cpu", "mainboard", "memory", "storage", "network"}, {});
      result = (gpu ? std::to_string(gpu->size()) : gpu.error().message()) + " GPU, " +
               (all ? std::to_string(all->size()) : all.error().message()) + " hardware metrics";
    }
  }
  const long peak = statusKb("VmHWM");
  std::printf("%zu\t%zu\t%ld\t%ld\t%s%s\n", doc.size(), nodes, reset ? peak - before : -1, peak,
              result.c_str(), reset ? "" : " (peak not reset)");
  return 0;
}

// Runs argv, waits at most `limit`, and gives its standard output.
std::string runChild(const std::vector<std::string>& args, std::chrono::seconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        ::kill(pid, SIGKILL);
        out = "timed out\n";
        break;
      }
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) out = "killed by signal " + std::to_string(WTERMSIG(status)) + "\n";
  }
  ::close(fds[0]);
  return out;
}

bool writeFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// Moves this process into a network namespace of its own, with only its
// loopback interface up: port 8085 is then this benchmark's alone, so no
// other program on the machine that probes it receives these documents (or
// is counted as a request). Must run before any thread is started.
bool privateLoopback() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  // The same user inside as outside.
  if (!writeFile("/proc/self/setgroups", "deny") ||
      !writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

// A one-document HTTP server on 127.0.0.1:8085: every GET gets `body`.
class DocumentServer {
 public:
  // `announce`: send Content-Length; without it the body ends where the
  // connection does, and the reader cannot know its size beforehand.
  DocumentServer(const std::string& body, bool announce) : body_(body), announce_(announce) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8085);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~DocumentServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int requests() const { return requests_; }

 private:
  void serve() {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
        (announce_ ? "Content-Length: " + std::to_string(body_.size()) + "\r\n" : std::string()) +
        "Connection: close\r\n\r\n";
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::string req;
      char buf[2048];
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      ++requests_;
      sendAll(c, head);
      sendAll(c, body_);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }
  static void sendAll(int c, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the probe hangs up after the headers
      off += static_cast<std::size_t>(n);
    }
  }

  const std::string& body_;
  const bool announce_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
};

// The whole agent, `cycles` cycles against `shape`: its peak (kB) and its
// first gpu-lhm line, or why it could not be measured.
std::string runAgent(const std::string& agent, const Shape& shape, int cycles, bool announce,
                     long& peakKb) {
  peakKb = -1;
  const std::string doc = shape.make();
  DocumentServer srv(doc, announce);
  if (!srv.ok()) return "127.0.0.1:8085 is taken";
  const auto dir =
      std::filesystem::temp_directory_path() / ("kavro-lhm-rss-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string logPath = (dir / "agent.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<std::string> args = {agent, "-dry-run", "-disable-local", "-interval", "1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, agent.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::string("cannot start the agent: ") + std::strerror(rc);
  // The probe, the fetches, and the fetch of one cycle more: cycles do not
  // overlap, so the last measured one has ended (or 10 s a cycle).
  const auto end = std::chrono::steady_clock::now() + (cycles + 1) * 10s;
  while (srv.requests() < 2 + cycles && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGINT);
  int status = 0;
  rusage ru{};
  for (int i = 0; i < 100; ++i) {
    if (::wait4(pid, &status, WNOHANG, &ru) == pid) break;
    if (i == 99) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &ru);
    }
    std::this_thread::sleep_for(100ms);
  }
  peakKb = ru.ru_maxrss;
  std::ifstream in(logPath);
  std::string line, first;
  int lines = 0;
  while (std::getline(in, line)) {
    if (line.find("gpu-lhm") == std::string::npos) continue;
    if (line.find("detected") != std::string::npos) continue;
    ++lines;
    if (first.empty())
      first = line.substr(line.find("kavro-metrics: ") == std::string::npos
                              ? 0
                              : line.find("kavro-metrics: ") + 15);
  }
  std::filesystem::remove_all(dir);
  return std::to_string(srv.requests()) + " requests, " + std::to_string(lines) + " gpu-lhm lines" +
         (first.empty() ? "" : ": " + first);
}

}  // namespace

int main(int argc, char** argv) {
  std::string agent, only;
  int cycles = 3;
  bool announce = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "-shape" || a == "-run-shape") && i + 1 < argc) {
      only = argv[++i];
      if (findShape(only) == nullptr) {
        std::fprintf(stderr, "unknown shape %s\n", only.c_str());
        return 2;
      }
      if (a == "-run-shape") return runShape(*findShape(only));
      continue;
    }
    if (a == "-no-length") {
      announce = false;
      continue;
    }
    if (a == "-cycles" && i + 1 < argc) {
      cycles = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    if (a == "-agent" && i + 1 < argc) {
      agent = std::filesystem::absolute(argv[++i]).string();
      continue;
    }
    std::fprintf(stderr,
                 "usage: %s [-shape name] [-agent path/to/kavro-metrics [-cycles n] [-no-length]]\n"
                 "shapes:\n",
                 argv[0]);
    for (const auto& s : shapes()) std::fprintf(stderr, "  %-12s %s\n", s.name, s.what);
    return 2;
  }
  auto chosen = [&](const Shape& s) { return only.empty() || only == s.name; };

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::printf("The reader alone (decode, GPU walk, whole-tree walk), one process per shape:\n");
  std::printf("%-12s %10s %9s %11s %12s  %s\n", "shape", "doc bytes", "nodes", "reader MiB",
              "process MiB", "result");
  for (const auto& s : shapes()) {
    if (!chosen(s)) continue;
    const std::string out = runChild({self, "-run-shape", s.name}, 120s);
    std::size_t bytes = 0, nodes = 0;
    long reader = -1, peak = -1;
    char result[512] = {};
    if (std::sscanf(out.c_str(), "%zu\t%zu\t%ld\t%ld\t%511[^\n]", &bytes, &nodes, &reader, &peak,
                    result) == 5) {
      std::printf("%-12s %10zu %9zu %11.1f %12.1f  %s\n", s.name, bytes, nodes, mib(reader),
                  mib(peak), result);
    } else {
      std::printf("%-12s %s", s.name, out.empty() ? "no output\n" : out.c_str());
    }
    std::fflush(stdout);
  }
  if (agent.empty()) return 0;

  const bool isolated = privateLoopback();
  std::printf("\nThe whole agent, %d cycles per shape (ru_maxrss), %s, %s:\n", cycles,
              announce ? "length announced" : "no Content-Length",
              isolated ? "in a network namespace of its own"
                       : "on the machine's loopback (no network namespace to be had)");
  std::printf("%-12s %10s  %s\n", "shape", "agent MiB", "what it did");
  for (const auto& s : shapes()) {
    if (!chosen(s)) continue;
    long peak = -1;
    const std::string what = runAgent(agent, s, cycles, announce, peak);
    if (peak < 0) {
      std::printf("%-12s %10s  %s\n", s.name, "-", what.c_str());
    } else {
      std::printf("%-12s %10.1f  %s\n", s.name, mib(peak), what.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
