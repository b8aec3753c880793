// A fleet of agents in one process: N of the agent's own MQTT publishers (no
// host providers) against a mosquitto on 127.0.0.1 that this program starts,
// stops for a while and starts again on the same port. It reports what the
// broker sees when the fleet comes back: connection attempts per 100 ms, the
// busiest second, the time until every publisher is back, and the messages
// published while the broker was away (and how many of them arrived).
//
// Each publisher has its own I/O thread, so a thousand publishers make a
// thousand threads in one process; -procs P spreads them over P worker
// processes (this program again); the broker, its log, the counting
// subscriber and the report stay here. The workers die with this process
// and are always reaped.
//
// The broker's log goes to its standard error, which is unbuffered, through
// a pipe; each line is stamped when it arrives (the log's own stamps are
// whole seconds).
//
//   fleet_sim -n 1000 -down 12                 the jittered waits
//   fleet_sim -n 1000 -down 12 -no-jitter      the fixed schedule, for comparison
//   fleet_sim -n 1000 -down 12 -procs 10       100 publishers per process
//   fleet_sim -n 50 -down 12 -time-scale 0.25 -max-peak 0.35 -max-back 30
//
// -time-scale shrinks every wait of the publishers and the outage alike; all
// figures are then given back in the agent's own seconds. -max-peak and
// -max-back turn the report into a check (exit status 1 when missed).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/log.h"
#include "loopback_port.h"
#include "publish/mqtt_publisher.h"
#include "publish/mqtt_timing.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kavro::publish::MetricPublisher;

struct Options {
  int n = 100;
  double down = 12;       // seconds the broker is away (agent seconds)
  double scale = 1;       // every wait of the publishers and the outage times this
  double interval = 5;    // seconds between the metrics of one publisher
  bool jitter = true;
  double maxPeak = -1;    // check: largest share of the reconnections in one second
  double maxBack = -1;    // check: seconds until all are back
  std::string mosquitto = "mosquitto";
  std::string brokerLog;  // a copy of the broker's log, each line with its arrival
  int procs = 1;          // worker processes holding the publishers (1: this one)
  // A worker: publishers [from, from + n) of the fleet, against uri.
  bool worker = false;
  int from = 0;
  std::string uri;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: fleet_sim [-n N] [-down SECONDS] [-interval SECONDS] [-no-jitter]\n"
               "                 [-time-scale F] [-max-peak SHARE] [-max-back SECONDS]\n"
               "                 [-mosquitto PATH] [-broker-log FILE] [-procs P]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "-n") o.n = std::stoi(val());
    else if (a == "-down") o.down = std::stod(val());
    else if (a == "-interval") o.interval = std::stod(val());
    else if (a == "-time-scale") o.scale = std::stod(val());
    else if (a == "-no-jitter") o.jitter = false;
    else if (a == "-max-peak") o.maxPeak = std::stod(val());
    else if (a == "-max-back") o.maxBack = std::stod(val());
    else if (a == "-mosquitto") o.mosquitto = val();
    else if (a == "-broker-log") o.brokerLog = val();
    else if (a == "-procs") o.procs = std::stoi(val());
    else if (a == "-worker") {
      o.worker = true;
      o.from = std::stoi(val());
      o.uri = val();
    } else usage();
  }
  if (o.n < 1 || o.down < 0 || o.scale <= 0 || o.interval <= 0 || o.procs < 1 || o.procs > o.n ||
      o.from < 0 || (o.worker && o.uri.empty())) {
    usage();
  }
  return o;
}

std::chrono::milliseconds scaled(double seconds, double scale) {
  return std::chrono::milliseconds(std::llround(seconds * scale * 1000));
}

// What the broker's log says, stamped on arrival.
struct Event {
  enum Kind { kAttempt, kConnected, kRunning } kind;
  Clock::time_point at;
  std::string client;  // kConnected
};

class Broker {
 public:
  Broker(std::string program, std::string conf) : program_(std::move(program)), conf_(std::move(conf)) {}
  ~Broker() { stop(); }

  // Starts mosquitto and waits (up to 10 s) until it says it is running.
  std::optional<Clock::time_point> start() {
    int fds[2];
    // Close-on-exec, so that no worker started later holds the log open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A broker left behind would keep the port and its store.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(fds[1], 2);
      int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execlp(program_.c_str(), program_.c_str(), "-c", conf_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    const size_t from = count();
    reader_ = std::thread([this, fd = fds[0]] { read(fd); });
    std::unique_lock lk(mu_);
    const bool up = cv_.wait_for(lk, 10s, [&] {
      for (size_t i = from; i < events_.size(); ++i) {
        if (events_[i].kind == Event::kRunning) return true;
      }
      return false;
    });
    if (!up) return std::nullopt;
    for (size_t i = from; i < events_.size(); ++i) {
      if (events_[i].kind == Event::kRunning) return events_[i].at;
    }
    return std::nullopt;
  }

  // SIGTERM (the broker saves its sessions and closes every connection),
  // SIGKILL when it has not gone within 5 s.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

  std::vector<Event> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  size_t count() const {
    std::lock_guard lk(mu_);
    return events_.size();
  }

 private:
  void read(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) break;
      const auto now = Clock::now();
      buf.append(chunk, static_cast<size_t>(got));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        classify(buf.substr(0, nl), now);
        buf.erase(0, nl + 1);
      }
    }
    ::close(fd);
  }

  void classify(const std::string& line, Clock::time_point at) {
    if (copy_) std::fprintf(copy_, "%.3f %s\n", std::chrono::duration<double>(at.time_since_epoch()).count(), line.c_str());
    std::optional<Event> e;
    if (auto p = line.find("New connection from "); p != std::string::npos) {
      e = Event{Event::kAttempt, at, {}};
      std::lock_guard lk(mu_);
      accepted_[line.substr(p + 20, line.find(' ', p + 20) - p - 20)] = at;
    } else if (auto p = line.find("New client connected from "); p != std::string::npos) {
      // Stamped with the accept of the connection that carried it, which is
      // when the publisher's attempt reached the broker.
      const auto addr = line.substr(p + 26, line.find(' ', p + 26) - p - 26);
      const auto as = line.find(" as ", p);
      const auto end = line.find(' ', as + 4);
      if (as != std::string::npos) {
        std::lock_guard lk(mu_);
        const auto acc = accepted_.find(addr);
        e = Event{Event::kConnected, acc != accepted_.end() ? acc->second : at,
                  line.substr(as + 4, end - as - 4)};
      }
    } else if (line.find(" running") != std::string::npos && line.find("mosquitto version") != std::string::npos) {
      e = Event{Event::kRunning, at, {}};
    }
    if (!e) return;
    {
      std::lock_guard lk(mu_);
      events_.push_back(std::move(*e));
    }
    cv_.notify_all();
  }

  std::string program_;
  std::string conf_;
 public:
  FILE* copy_ = nullptr;
 private:
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::map<std::string, Clock::time_point> accepted_;  // by the client's address
};

// A subscriber with a session the broker keeps across its restart, so the
// messages of the outage are counted whenever their publisher comes back:
// mosquitto_sub with a fixed client id and a kept session, which reconnects
// on its own, in a process of its own that dies with this one.
class Counter {
 public:
  Counter(const std::string& uri, const std::string& id) : uri_(uri), id_(id) {}
  ~Counter() { disconnect(); }
  bool connect() {
    const auto colon = uri_.rfind(':');
    const std::string port = uri_.substr(colon + 1);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::execlp("mosquitto_sub", "mosquitto_sub", "-h", "127.0.0.1", "-p", port.c_str(), "-i",
               id_.c_str(), "-c", "-q", "1", "-t", "fleet/#", "-v", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return false;
    }
    reader_ = std::thread([this, fd = fds[0]] { read(fd); });
    // There is no "subscribed" signal: probes are published until one
    // comes back.
    const std::string probe = "mosquitto_pub -h 127.0.0.1 -p " + port +
                              " -q 1 -t fleet/probe -m probe >/dev/null 2>&1";
    for (int i = 0; i < 20; ++i) {
      if (std::system(probe.c_str()) != 0) continue;
      std::unique_lock lk(mu_);
      if (cv_.wait_for(lk, 500ms, [this] { return subscribed_; })) return true;
    }
    return false;
  }
  void disconnect() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
  }
  // Distinct messages published while the broker was away.
  size_t away() const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& [topic, ts] : seen_) n += topic.ends_with("/away");
    return n;
  }
  size_t total() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

 private:
  void read(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) break;
      buf.append(chunk, static_cast<size_t>(got));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        line(buf.substr(0, nl));
        buf.erase(0, nl + 1);
      }
    }
    ::close(fd);
  }
  // "fleet/<id>/away {...}" for a message; "fleet/probe probe" once subscribed.
  void line(const std::string& l) {
    if (l.starts_with("fleet/probe ")) {
      {
        std::lock_guard lk(mu_);
        subscribed_ = true;
      }
      cv_.notify_all();
      return;
    }
    if (!l.starts_with("fleet/")) return;
    const auto space = l.find(' ');
    const auto at = l.find("\"ts\":");
    if (space == std::string::npos || at == std::string::npos) return;
    const int64_t ts = std::strtoll(l.c_str() + at + 5, nullptr, 10);
    std::lock_guard lk(mu_);
    seen_.emplace(l.substr(0, space), ts);  // a copy sent again counts once
  }

  const std::string uri_, id_;
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool subscribed_ = false;
  std::set<std::pair<std::string, int64_t>> seen_;
};

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs `f(i)` for i in [0, n) on `threads` threads.
template <class F>
void parallel(int n, int threads, F f) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i; (i = next++) < n;) f(i);
    });
  }
  for (auto& th : pool) th.join();
}

void raiseDescriptorLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

rlim_t descriptorLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

kavro::publish::MqttTiming timingFor(const Options& opt) {
  kavro::publish::MqttTiming timing;
  timing.firstRetry = scaled(5, opt.scale);
  timing.reconnectMin = scaled(1, opt.scale);
  timing.reconnectMax = scaled(600, opt.scale);
  timing.publishWait = 0ms;  // the messages are counted at the subscriber
  timing.jitter = opt.jitter;
  return timing;
}

// Publishers [from, from + n) of the fleet; the ids are the fleet's, so the
// broker's log reads the same whichever process holds them.
std::vector<std::unique_ptr<MetricPublisher>> makePublishers(const Options& opt, const std::string& uri,
                                                             int from, int n, int& failed) {
  const auto timing = timingFor(opt);
  std::vector<std::unique_ptr<MetricPublisher>> pubs(static_cast<size_t>(n));
  std::atomic<int> bad{0};
  parallel(n, std::min(n, 16), [&](int i) {
    char id[32];
    std::snprintf(id, sizeof id, "%05d", from + i);
    kavro::config::Config cfg;
    cfg.BrokerURL = uri;
    cfg.ClientID = std::string("kavro-fleet-") + id;
    cfg.Host = std::string("sim-") + id;
    cfg.TopicTemplate = "fleet/$host/$device/$metric";
    cfg.StatusTopic = "fleet-status/$host";
    auto p = kavro::publish::newMqttPublisher(cfg, timing);
    if (p) pubs[static_cast<size_t>(i)] = std::move(*p);
    else ++bad;
  });
  failed = bad;
  return pubs;
}

// Each publisher sends one metric per interval, staggered across the fleet.
// Those of the outage (wall clock in [downFrom, downTo)) go under their own
// name, so the subscriber can tell them apart.
struct Drive {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> downFrom{INT64_MAX}, downTo{INT64_MAX};
  std::atomic<size_t> sentAway{0};
  std::vector<std::thread> threads;

  void start(std::vector<std::unique_ptr<MetricPublisher>>& pubs, std::chrono::milliseconds period) {
    constexpr int kDrivers = 4;
    for (int d = 0; d < kDrivers; ++d) {
      threads.emplace_back([this, &pubs, period, d] {
        double seq = 0;
        auto next = Clock::now();
        while (!stop) {
          for (size_t i = static_cast<size_t>(d); i < pubs.size() && !stop; i += kDrivers) {
            const int64_t now = wallMs();
            const bool away = now >= downFrom && now < downTo;
            kavro::wire::Metric m{.Device = "sim", .Name = away ? "away" : "seq", .Value = seq,
                                  .Unit = "count", .Source = "fleet"};
            (void)pubs[i]->PublishMetric(m);
            if (away) ++sentAway;
          }
          ++seq;
          next += period;
          while (!stop && Clock::now() < next) std::this_thread::sleep_for(20ms);
        }
      });
    }
  }
  void join() {
    stop = true;
    for (auto& t : threads) t.join();
    threads.clear();
  }
  ~Drive() { join(); }
};

// A worker process: its share of the publishers, driven by one-line orders
// on its standard input ("go", "down <ms>", "up <ms>", "stop", "exit"); it
// answers on its standard output ("ready <failed>", "done <sent away> <lost>").
// After "stop" it stays, so that what its publishers still hold can arrive.
// The end of its input means the parent has gone (or is done): it ends at once.
[[noreturn]] void workerMain(const Options& opt) {
  raiseDescriptorLimit();
  ::signal(SIGPIPE, SIG_IGN);
  std::atomic<int> lost{0};
  kavro::log::setSink([&](std::string_view l) {
    if (l.find("mqtt: connection lost") != std::string_view::npos) ++lost;
  });
  int failed = 0;
  auto pubs = makePublishers(opt, opt.uri, opt.from, opt.n, failed);
  std::printf("ready %d\n", failed);
  std::fflush(stdout);
  if (failed > 0) std::_Exit(2);
  Drive drive;
  char line[128];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    long long v = 0;
    if (std::strncmp(line, "go", 2) == 0 && drive.threads.empty()) {
      drive.start(pubs, scaled(opt.interval, opt.scale));
    } else if (std::sscanf(line, "down %lld", &v) == 1) {
      drive.downFrom = v;
    } else if (std::sscanf(line, "up %lld", &v) == 1) {
      drive.downTo = v;
    } else if (std::strncmp(line, "stop", 4) == 0) {
      drive.join();
      std::printf("done %zu %d\n", drive.sentAway.load(), lost.load());
      std::fflush(stdout);
    } else if (std::strncmp(line, "exit", 4) == 0) {
      break;
    }
  }
  // As in one process: the publishers are not closed one by one.
  std::_Exit(0);
}

// The parent's side of the worker processes. Every worker is killed and
// reaped on every way out of the parent (destructor), and each one dies
// with the parent should the parent itself be killed.
class Workers {
 public:
  ~Workers() { kill(); }

  // Starts `procs` workers, worker k holding publishers [k*n/procs, (k+1)*n/procs).
  bool spawn(const Options& opt, const std::string& uri) {
    const pid_t parent = ::getpid();
    for (int k = 0; k < opt.procs; ++k) {
      const int from = static_cast<int>(static_cast<long long>(opt.n) * k / opt.procs);
      const int to = static_cast<int>(static_cast<long long>(opt.n) * (k + 1) / opt.procs);
      std::vector<std::string> args = {"fleet_sim", "-worker", std::to_string(from), uri,
                                       "-n", std::to_string(to - from),
                                       "-interval", std::to_string(opt.interval),
                                       "-time-scale", std::to_string(opt.scale)};
      if (!opt.jitter) args.push_back("-no-jitter");
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int in[2], out[2];
      if (::pipe2(in, O_CLOEXEC) != 0) return false;
      if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
      }
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
      }
      ::close(in[0]);
      ::close(out[1]);
      if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return false;
      }
      procs_.push_back(Proc{pid, in[1], out[0], {}});
    }
    return true;
  }

  void send(const std::string& line) {
    for (auto& p : procs_) {
      if (p.in >= 0) (void)!::write(p.in, line.data(), line.size());
    }
  }

  // The next line of every worker, waiting `within` at most in all; a worker
  // without one gets an empty line.
  std::vector<std::string> lines(std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    auto pending = [&] {
      std::vector<pollfd> fds;
      for (auto& p : procs_) {
        if (p.out >= 0 && p.buf.find('\n') == std::string::npos) fds.push_back({p.out, POLLIN, 0});
      }
      return fds;
    };
    for (auto fds = pending(); !fds.empty() && Clock::now() < until; fds = pending()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(left.count(), 1))) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (auto& f : fds) {
        if (f.revents == 0) continue;
        auto& p = *std::find_if(procs_.begin(), procs_.end(), [&](const Proc& q) { return q.out == f.fd; });
        char chunk[512];
        const ssize_t got = ::read(p.out, chunk, sizeof chunk);
        if (got > 0) {
          p.buf.append(chunk, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          ::close(p.out);  // the worker has gone
          p.out = -1;
        }
      }
    }
    std::vector<std::string> res;
    for (auto& p : procs_) {
      const size_t nl = p.buf.find('\n');
      res.push_back(nl == std::string::npos ? std::string() : p.buf.substr(0, nl));
      if (nl != std::string::npos) p.buf.erase(0, nl + 1);
    }
    return res;
  }

  // Workers that have ended (and are reaped here).
  int ended() {
    int n = 0;
    for (auto& p : procs_) {
      if (p.pid > 0 && ::waitpid(p.pid, nullptr, WNOHANG) == p.pid) p.pid = -1;
      n += p.pid <= 0;
    }
    return n;
  }

  // Waits up to `within` for the workers to end by themselves, then kills the rest.
  void reap(std::chrono::milliseconds within) {
    for (const auto until = Clock::now() + within; ended() < static_cast<int>(procs_.size()) && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    kill();
  }

  void kill() {
    for (auto& p : procs_) {
      if (p.in >= 0) ::close(p.in);
      if (p.out >= 0) ::close(p.out);
      p.in = p.out = -1;
      if (p.pid > 0) {
        ::kill(p.pid, SIGKILL);
        ::waitpid(p.pid, nullptr, 0);
        p.pid = -1;
      }
    }
  }

  size_t size() const { return procs_.size(); }

 private:
  struct Proc {
    pid_t pid;
    int in, out;
    std::string buf;
  };
  std::vector<Proc> procs_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  // Before the counting subscriber (or a worker's publishers), the process's
  // first MQTT client.
  if (opt.worker) workerMain(opt);
  // A descriptor per publisher, and as many at the broker, which inherits this.
  raiseDescriptorLimit();
  if (descriptorLimit() < static_cast<rlim_t>(opt.n) + 64) {
    std::fprintf(stderr, "fleet: descriptor limit %llu is too low for %d publishers\n",
                 static_cast<unsigned long long>(descriptorLimit()), opt.n);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  // The publishers' own log lines (a "connection lost" each) are only counted.
  std::atomic<int> lostHere{0};
  kavro::log::setSink([&](std::string_view l) {
    if (l.find("mqtt: connection lost") != std::string_view::npos) ++lostHere;
  });

  char tmpl[] = "/tmp/kavro-fleet-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const std::string dir = tmpl;
  const int port = kavro::bench::freeLoopbackPort();
  const std::string conf = dir + "/mosquitto.conf";
  {
    std::ofstream c(conf);
    // As root, mosquitto would switch to its own user and could not save.
    if (::geteuid() == 0) c << "user root\n";
    c << "listener " << port << " 127.0.0.1\n"
      << "allow_anonymous true\n"
      << "persistence true\npersistence_location " << dir << "/\nautosave_interval 1\n"
      << "max_queued_messages 0\nmax_connections -1\n"
      << "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n"
      << "log_type information\nconnection_messages true\n";
  }
  Broker broker(opt.mosquitto, conf);
  if (!opt.brokerLog.empty()) broker.copy_ = std::fopen(opt.brokerLog.c_str(), "w");
  if (!broker.start()) {
    std::fprintf(stderr, "fleet: mosquitto did not start\n");
    return 2;
  }
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  Counter counter(uri, "kavro-fleet-counter-" + std::to_string(::getpid()));
  if (!counter.connect()) {
    std::fprintf(stderr, "fleet: the counting subscriber could not subscribe\n");
    return 2;
  }

  // The publishers: here, or spread over worker processes.
  const size_t fleet = static_cast<size_t>(opt.n);
  std::vector<std::unique_ptr<MetricPublisher>> pubs;
  Workers workers;
  if (opt.procs == 1) {
    int failed = 0;
    pubs = makePublishers(opt, uri, 0, opt.n, failed);
    if (failed > 0) {
      std::fprintf(stderr, "fleet: %d publishers could not be created\n", failed);
      return 2;
    }
  } else {
    if (!workers.spawn(opt, uri)) {
      std::fprintf(stderr, "fleet: the worker processes could not be started\n");
      return 2;
    }
    int ready = 0;
    for (const auto& l : workers.lines(60s)) ready += l == "ready 0";
    if (ready < opt.procs) {
      std::fprintf(stderr, "fleet: only %d of %d worker processes created their publishers\n", ready,
                   opt.procs);
      return 2;
    }
  }
  auto connectedSince = [&](size_t from) {
    std::set<std::string> ids;
    const auto ev = broker.events();
    for (size_t i = from; i < ev.size(); ++i) {
      if (ev[i].kind == Event::kConnected && ev[i].client.starts_with("kavro-fleet-0")) {
        ids.insert(ev[i].client);
      }
    }
    return ids.size();
  };
  for (auto until = Clock::now() + 120s; connectedSince(0) < fleet && Clock::now() < until;) {
    if (workers.ended() > 0) break;
    std::this_thread::sleep_for(100ms);
  }
  if (connectedSince(0) < fleet) {
    std::fprintf(stderr, "fleet: only %zu of %d publishers connected\n", connectedSince(0), opt.n);
    return 2;
  }

  Drive drive;
  if (opt.procs == 1) drive.start(pubs, scaled(opt.interval, opt.scale));
  else workers.send("go\n");
  std::this_thread::sleep_for(std::max<std::chrono::milliseconds>(scaled(opt.interval, opt.scale) + 1s, 2s));

  drive.downFrom = wallMs();
  workers.send("down " + std::to_string(drive.downFrom.load()) + "\n");
  const auto downAt = Clock::now();
  broker.stop();
  std::this_thread::sleep_until(downAt + scaled(opt.down, opt.scale));
  const size_t restartFrom = broker.count();
  const auto upAt = broker.start();
  drive.downTo = wallMs();
  workers.send("up " + std::to_string(drive.downTo.load()) + "\n");
  if (!upAt) {
    std::fprintf(stderr, "fleet: mosquitto did not start again\n");
    return 2;
  }
  const auto limit = *upAt + std::max<std::chrono::milliseconds>(scaled(120, opt.scale), 60s);
  while (connectedSince(restartFrom) < fleet && Clock::now() < limit) {
    if (workers.ended() > 0) break;
    std::this_thread::sleep_for(100ms);
  }
  // The held messages travel with each reconnection; give the last ones a moment.
  std::this_thread::sleep_for(2s);
  drive.join();
  size_t sentAway = drive.sentAway;
  int lost = lostHere;
  int reported = 0;
  if (workers.size() > 0) {
    workers.send("stop\n");
    for (const auto& l : workers.lines(30s)) {
      size_t sent = 0;
      int lostThere = 0;
      if (std::sscanf(l.c_str(), "done %zu %d", &sent, &lostThere) == 2) {
        sentAway += sent;
        lost += lostThere;
        ++reported;
      }
    }
  }
  // The last held messages may still be under way: wait for them, bounded.
  for (const auto until = Clock::now() + 20s; counter.away() < sentAway && Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
  }
  const size_t delivered = counter.away();
  workers.send("exit\n");
  workers.reap(10s);

  // Figures, in the agent's seconds from the broker's return.
  const auto ev = broker.events();
  auto since = [&](Clock::time_point t) {
    return std::chrono::duration<double>(t - *upAt).count() / opt.scale;
  };
  std::vector<double> attempts, back;
  std::set<std::string> seenBack;
  for (size_t i = restartFrom; i < ev.size(); ++i) {
    if (ev[i].kind == Event::kAttempt) attempts.push_back(since(ev[i].at));
    if (ev[i].kind == Event::kConnected && ev[i].client.starts_with("kavro-fleet-0") &&
        seenBack.insert(ev[i].client).second) {
      back.push_back(since(ev[i].at));
    }
  }
  std::sort(back.begin(), back.end());

  const std::string where = opt.procs > 1 ? " in " + std::to_string(opt.procs) + " processes" : "";
  std::printf("fleet: %d publishers%s, broker away %.1f s, waits %s%s\n", opt.n, where.c_str(), opt.down,
              opt.jitter ? "drawn around the schedule" : "fixed",
              opt.scale != 1 ? " (time scaled, figures in agent seconds)" : "");
  std::printf("connection attempts per 100 ms at the broker, one row per second from its return:\n");
  const double lastAt = attempts.empty() ? 0 : *std::max_element(attempts.begin(), attempts.end());
  for (int s = 0; s <= static_cast<int>(lastAt); ++s) {
    int bins[10] = {};
    int total = 0;
    for (double a : attempts) {
      if (a >= s && a < s + 1) {
        ++bins[std::clamp(static_cast<int>((a - s) * 10), 0, 9)];
        ++total;
      }
    }
    if (total == 0) continue;
    std::printf("  %3ds %5d |", s, total);
    for (int b : bins) std::printf(" %4d", b);
    std::printf("\n");
  }
  // The busiest second: the largest count of reconnections in any window of
  // one second, not only in whole seconds from the return.
  size_t peak = 0;
  double peakAt = 0;
  for (size_t i = 0, j = 0; i < back.size(); ++i) {
    while (back[i] - back[j] >= 1.0) ++j;
    if (i - j + 1 > peak) {
      peak = i - j + 1;
      peakAt = back[j];
    }
  }
  const double share = back.empty() ? 0 : static_cast<double>(peak) / opt.n;
  std::printf("peak second: %zu of %d reconnections (%.1f%%) from %.1f s\n", peak, opt.n,
              100 * share, peakAt);
  const bool allBack = back.size() == fleet;
  const double lastBack = back.empty() ? 0 : back.back();
  if (allBack) {
    std::printf("all %d back %.1f s after the broker's return (first %.1f s)\n", opt.n, lastBack,
                back.front());
  } else {
    std::printf("only %zu of %d back within %.1f s\n", back.size(), opt.n, lastBack);
  }
  std::printf("publishers that noticed the loss: %d\n", lost);
  std::printf("messages sent while the broker was away: %zu, delivered after the reconnection: %zu\n",
              sentAway, delivered);

  int rc = 0;
  if (reported < static_cast<int>(workers.size())) {
    // Their messages of the outage are not counted: the figures are not whole.
    std::printf("check failed: only %d of %zu worker processes reported\n", reported, workers.size());
    rc = 1;
  }
  if (opt.maxPeak >= 0 && share > opt.maxPeak) {
    std::printf("check failed: peak share %.3f above %.3f\n", share, opt.maxPeak);
    rc = 1;
  }
  if (opt.maxBack >= 0 && (!allBack || lastBack > opt.maxBack)) {
    std::printf("check failed: not all back within %.1f s\n", opt.maxBack);
    rc = 1;
  }
  if (sentAway > 0 && delivered < sentAway) {
    std::printf("check failed: %zu messages of the outage did not arrive\n", sentAway - delivered);
    rc = 1;
  }
  // The publishers are not closed one by one: a thousand clean disconnects
  // measure nothing here. The broker goes, and the process ends with them.
  std::fflush(stdout);
  counter.disconnect();
  broker.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::_Exit(rc);
}
