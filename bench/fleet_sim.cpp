// A fleet of agents in one process: N of the agent's own MQTT publishers (no
// host providers) against a mosquitto on 127.0.0.1 that this program starts,
// stops for a while and starts again on the same port. It reports what the
// broker sees when the fleet comes back: connection attempts per 100 ms, the
// busiest second, the time until every publisher is back, and the messages
// published while the broker was away (and how many of them arrived).
//
// Paho shares its network threads across the clients of a process, so a
// thousand publishers fit on a small machine. The broker's log goes to its
// standard error, which is unbuffered, through a pipe; each line is stamped
// when it arrives (the log's own stamps are whole seconds).
//
//   fleet_sim -n 1000 -down 12                 the jittered waits
//   fleet_sim -n 1000 -down 12 -no-jitter      the fixed schedule, for comparison
//   fleet_sim -n 50 -down 12 -time-scale 0.25 -max-peak 0.35 -max-back 30
//
// -time-scale shrinks every wait of the publishers and the outage alike; all
// figures are then given back in the agent's own seconds. -max-peak and
// -max-back turn the report into a check (exit status 1 when missed).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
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
#include <mqtt/async_client.h>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/log.h"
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
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: fleet_sim [-n N] [-down SECONDS] [-interval SECONDS] [-no-jitter]\n"
               "                 [-time-scale F] [-max-peak SHARE] [-max-back SECONDS]\n"
               "                 [-mosquitto PATH] [-broker-log FILE]\n");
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
    else usage();
  }
  if (o.n < 1 || o.down < 0 || o.scale <= 0 || o.interval <= 0) usage();
  return o;
}

std::chrono::milliseconds scaled(double seconds, double scale) {
  return std::chrono::milliseconds(std::llround(seconds * scale * 1000));
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(a.sin_port);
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
    if (::pipe(fds) != 0) return std::nullopt;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 2);
      int null = ::open("/dev/null", O_RDWR);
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
      // Stamped with the accept of the connection that carried it: Paho
      // sends the CONNECT packets of a process from one thread, on a tick of
      // up to a second, which would otherwise bunch the fleet's reconnections.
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
// messages of the outage are counted whenever their publisher comes back.
class Counter : public mqtt::callback {
 public:
  Counter(const std::string& uri, const std::string& id) : client_(uri, id) {
    client_.set_callback(*this);
  }
  bool connect() {
    mqtt::connect_options o;
    o.set_clean_session(false);
    o.set_automatic_reconnect(1, 1);
    try {
      client_.connect(o)->wait_for(10s);
      return client_.subscribe("fleet/#", 1)->wait_for(10s);
    } catch (const mqtt::exception&) {
      return false;
    }
  }
  void disconnect() {
    try {
      client_.disconnect(0)->wait_for(2s);
    } catch (const mqtt::exception&) {
    }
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
  void message_arrived(mqtt::const_message_ptr msg) override {
    const std::string& p = msg->get_payload_str();
    const auto at = p.find("\"ts\":");
    if (at == std::string::npos) return;
    const int64_t ts = std::strtoll(p.c_str() + at + 5, nullptr, 10);
    std::lock_guard lk(mu_);
    seen_.emplace(msg->get_topic(), ts);  // a copy sent again counts once
  }

  mqtt::async_client client_;
  mutable std::mutex mu_;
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

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  // Before the counting subscriber, the process's first MQTT client.
  kavro::publish::prepareClientLibrary();
  // A descriptor per publisher, and as many at the broker, which inherits this.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < static_cast<rlim_t>(opt.n) + 64) {
    std::fprintf(stderr, "fleet: descriptor limit %llu is too low for %d publishers\n",
                 static_cast<unsigned long long>(rl.rlim_cur), opt.n);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  // The publishers' own log lines (a "connection lost" each) are only counted.
  std::atomic<int> lost{0};
  kavro::log::setSink([&](std::string_view l) {
    if (l.find("mqtt: connection lost") != std::string_view::npos) ++lost;
    if (std::getenv("FLEET_VERBOSE")) std::fprintf(stderr, "%.*s\n", static_cast<int>(l.size()), l.data());
  });

  char tmpl[] = "/tmp/kavro-fleet-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const std::string dir = tmpl;
  const int port = freePort();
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

  kavro::publish::MqttTiming timing;
  timing.firstRetry = scaled(5, opt.scale);
  timing.reconnectMin = scaled(1, opt.scale);
  timing.reconnectMax = scaled(600, opt.scale);
  timing.publishWait = 0ms;  // the messages are counted at the subscriber
  timing.jitter = opt.jitter;

  std::vector<std::unique_ptr<MetricPublisher>> pubs(static_cast<size_t>(opt.n));
  std::atomic<int> failed{0};
  parallel(opt.n, 16, [&](int i) {
    char id[32];
    std::snprintf(id, sizeof id, "%05d", i);
    kavro::config::Config cfg;
    cfg.BrokerURL = uri;
    cfg.ClientID = std::string("kavro-fleet-") + id;
    cfg.Host = std::string("sim-") + id;
    cfg.TopicTemplate = "fleet/$host/$device/$metric";
    cfg.StatusTopic = "fleet-status/$host";
    auto p = kavro::publish::newMqttPublisher(cfg, timing);
    if (p) pubs[static_cast<size_t>(i)] = std::move(*p);
    else ++failed;
  });
  if (failed > 0) {
    std::fprintf(stderr, "fleet: %d publishers could not be created\n", failed.load());
    return 2;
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
  for (auto until = Clock::now() + 120s; connectedSince(0) < pubs.size() && Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
  }
  if (connectedSince(0) < pubs.size()) {
    std::fprintf(stderr, "fleet: only %zu of %d publishers connected\n", connectedSince(0), opt.n);
    return 2;
  }

  // Each publisher sends one metric per interval, staggered across the fleet.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> downFrom{INT64_MAX}, downTo{INT64_MAX};
  std::atomic<size_t> sentAway{0};
  constexpr int kDrivers = 4;
  std::vector<std::thread> drivers;
  const auto period = scaled(opt.interval, opt.scale);
  for (int d = 0; d < kDrivers; ++d) {
    drivers.emplace_back([&, d] {
      double seq = 0;
      auto next = Clock::now();
      while (!stop) {
        for (size_t i = static_cast<size_t>(d); i < pubs.size() && !stop; i += kDrivers) {
          // Those of the outage under their own name, so the subscriber can
          // tell them apart.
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
  std::this_thread::sleep_for(std::max<std::chrono::milliseconds>(scaled(opt.interval, opt.scale) + 1s, 2s));

  downFrom = wallMs();
  const auto downAt = Clock::now();
  broker.stop();
  std::this_thread::sleep_until(downAt + scaled(opt.down, opt.scale));
  const size_t restartFrom = broker.count();
  const auto upAt = broker.start();
  downTo = wallMs();
  if (!upAt) {
    stop = true;
    for (auto& t : drivers) t.join();
    std::fprintf(stderr, "fleet: mosquitto did not start again\n");
    return 2;
  }
  const auto limit = *upAt + std::max<std::chrono::milliseconds>(scaled(120, opt.scale), 60s);
  while (connectedSince(restartFrom) < pubs.size() && Clock::now() < limit) {
    std::this_thread::sleep_for(100ms);
  }
  // The held messages travel with each reconnection; give the last ones a moment.
  std::this_thread::sleep_for(2s);
  stop = true;
  for (auto& t : drivers) t.join();
  const size_t delivered = counter.away();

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

  std::printf("fleet: %d publishers, broker away %.1f s, waits %s%s\n", opt.n, opt.down,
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
  const bool allBack = back.size() == pubs.size();
  const double lastBack = back.empty() ? 0 : back.back();
  if (allBack) {
    std::printf("all %d back %.1f s after the broker's return (first %.1f s)\n", opt.n, lastBack,
                back.front());
  } else {
    std::printf("only %zu of %d back within %.1f s\n", back.size(), opt.n, lastBack);
  }
  std::printf("publishers that noticed the loss: %d\n", lost.load());
  std::printf("messages sent while the broker was away: %zu, delivered after the reconnection: %zu\n",
              sentAway.load(), delivered);

  int rc = 0;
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
