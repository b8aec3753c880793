#include "support/rabbitmq_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kavro::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The server script proper; /usr/sbin/rabbitmq-server is a wrapper that
// runs it as the rabbitmq user from /var/lib/rabbitmq.
constexpr const char* kServerScript = "/usr/lib/rabbitmq/bin/rabbitmq-server";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Stat {
  pid_t ppid = 0;
  pid_t pgrp = 0;
  unsigned long long startTime = 0;
};

// Fields of /proc/<pid>/stat after the command name, which may itself hold
// blanks and parentheses.
bool readStat(pid_t pid, Stat& st) {
  const std::string text = readAll("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(text.substr(close + 1));
  std::vector<std::string> f;
  for (std::string w; in >> w && f.size() < 20;) f.push_back(w);
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice threads itrealvalue starttime
  if (f.size() < 20) return false;
  st.ppid = std::stoi(f[1]);
  st.pgrp = std::stoi(f[2]);
  st.startTime = std::stoull(f[19]);
  return true;
}

}  // namespace

bool RabbitMq::installed() { return ::access(kServerScript, X_OK) == 0; }

RabbitMq::RabbitMq() {
  static std::atomic<int> serial{0};
  node_ = "kavro-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + "@localhost";
  // Four different ports: none of them is bound until the node starts.
  std::set<int> ports;
  for (int i = 0; i < 100 && ports.size() < 4; ++i) ports.insert(freeListenPort());
  if (ports.size() < 4) throw std::runtime_error("no four free ports");
  auto next = ports.begin();
  for (int* port : {&mqttPort_, &amqpPort_, &distPort_, &epmdPort_}) *port = *next++;
  writeConfig();
}

RabbitMq::~RabbitMq() {
  stop();
  if (epmd_) {
    epmd_->signal(SIGTERM);
    epmd_->wait(3s);
  }
  if (guard_) {
    guard_->signal(SIGKILL);
    guard_->wait(3s);
  }
}

void RabbitMq::startGuard() {
  // Reads the node's group and epmd's PID from files the fixture keeps up
  // to date, so it never signals an id that was handed out again.
  static constexpr const char* kGuard = R"sh(
while kill -0 "$1" 2>/dev/null; do sleep 1; done
[ -s "$2/node.pgid" ] && kill -KILL "-$(cat "$2/node.pgid")" 2>/dev/null
[ -s "$2/epmd.pid" ] && kill -KILL "$(cat "$2/epmd.pid")" 2>/dev/null
rm -rf -- "$2"
)sh";
  guard_ = std::make_unique<Subprocess>(std::vector<std::string>{
      "/bin/sh", "-c", kGuard, "kavro-rabbitmq-guard", std::to_string(::getpid()), dir_.path()});
}

void RabbitMq::writeConfig() {
  // Anonymous MQTT clients, retained messages (kept on disk) and the guest
  // user limited to loopback are the plugin's defaults on Debian 12's 3.10
  // and later releases alike, so they are not named here: a key that one
  // release does not know stops the node from starting.
  dir_.file("rabbitmq.conf",
            "listeners.tcp.default = 127.0.0.1:" + std::to_string(amqpPort_) +
                "\nmqtt.listeners.tcp.default = 127.0.0.1:" + std::to_string(mqttPort_) +
                "\nlog.console = true\nlog.console.level = info\nlog.console.use_colors = off"
                "\nlog.file = false\n");
  dir_.file("enabled_plugins", "[rabbitmq_mqtt].\n");
}

bool RabbitMq::startEpmd() {
  if (!guard_) startGuard();
  epmd_ = std::make_unique<Subprocess>(std::vector<std::string>{
      toolPath("epmd"), "-port", std::to_string(epmdPort_), "-address", "127.0.0.1"});
  dir_.file("epmd.pid", std::to_string(epmd_->pid()));
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    if (canConnect(epmdPort_)) return true;
    if (epmd_->finished()) break;
    std::this_thread::sleep_for(20ms);
  }
  error_ = "epmd did not come up on port " + std::to_string(epmdPort_) + ": " + epmd_->errSoFar();
  epmd_.reset();
  std::filesystem::remove(dir_.path() + "/epmd.pid");
  return false;
}

bool RabbitMq::start() {
  stop();
  error_.clear();
  if (!installed()) {
    error_ = std::string(kServerScript) +
             " is missing: rabbitmq-server is installed by scripts/install-deps.sh suite";
    return false;
  }
  if (!epmd_ && !startEpmd()) return false;
  const std::string d = dir_.path();
  const std::vector<std::string> env{
      "HOME=" + d,  // the Erlang cookie
      "RABBITMQ_NODENAME=" + node_,
      "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
      "RABBITMQ_NODE_PORT=" + std::to_string(amqpPort_),
      "RABBITMQ_DIST_PORT=" + std::to_string(distPort_),
      "ERL_EPMD_PORT=" + std::to_string(epmdPort_),
      "ERL_EPMD_ADDRESS=127.0.0.1",
      "RABBITMQ_MNESIA_BASE=" + d + "/mnesia",
      "RABBITMQ_LOG_BASE=" + d + "/log",
      "RABBITMQ_CONFIG_FILE=" + d + "/rabbitmq.conf",
      "RABBITMQ_ENABLED_PLUGINS_FILE=" + d + "/enabled_plugins",
      "RABBITMQ_PLUGINS_EXPAND_DIR=" + d + "/plugins-expand",
      "RABBITMQ_PID_FILE=" + d + "/rabbitmq.pid",
      // Neither exists: the machine's own /etc/rabbitmq files stay unread.
      "RABBITMQ_CONF_ENV_FILE=" + d + "/rabbitmq-env.conf",
      "RABBITMQ_ADVANCED_CONFIG_FILE=" + d + "/advanced.config",
      // The distribution listener on loopback too.
      "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1}",
      // Under systemd the script would hand the node's readiness to it.
      "NOTIFY_SOCKET",
      "RABBITMQ_ENABLED_PLUGINS",
      "RABBITMQ_CONFIG_FILES",
      "RABBITMQ_LOGS",
      "RABBITMQ_USE_LONGNAME",
      "RABBITMQ_ALLOW_INPUT",
  };
  const auto t0 = Clock::now();
  child_ = std::make_unique<Subprocess>(std::vector<std::string>{kServerScript}, env, d,
                                        /*ownGroup=*/true);
  dir_.file("node.pgid", std::to_string(child_->pid()));
  for (const auto until = t0 + 120s; Clock::now() < until;) {
    if (child_->finished()) {
      error_ = "rabbitmq-server exited while starting:\n" + log();
      end(0ms);
      return false;
    }
    // The MQTT listener opens once the plugin runs; a round trip proves the
    // node takes clients (the guest login included).
    if (canConnect(mqttPort_) && publishOnce(*this, "kavro-probe/rabbitmq", "up")) {
      lastStartTook_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  error_ = "rabbitmq did not come up within 120 s:\n" + log();
  end(0ms);
  return false;
}

std::vector<RabbitMq::Proc> RabbitMq::processes() const {
  std::vector<Proc> out;
  if (!child_) return out;
  const pid_t leader = child_->pid();
  std::map<pid_t, Stat> all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    Stat st;
    if (readStat(std::stoi(name), st)) all.emplace(std::stoi(name), st);
  }
  // The group, and whatever descends from it in sessions of its own.
  std::vector<pid_t> todo;
  for (const auto& [pid, st] : all) {
    if (st.pgrp == leader) todo.push_back(pid);
  }
  std::map<pid_t, bool> seen;
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    if (seen[p]) continue;
    seen[p] = true;
    out.push_back({p, all[p].startTime});
    for (const auto& [pid, st] : all) {
      if (st.ppid == p) todo.push_back(pid);
    }
  }
  return out;
}

void RabbitMq::end(std::chrono::milliseconds grace) {
  if (!child_) return;
  const auto before = processes();
  if (grace > 0ms) {
    child_->signal(SIGTERM);
    for (const auto until = Clock::now() + grace; Clock::now() < until && !child_->finished();) {
      std::this_thread::sleep_for(50ms);
    }
  }
  child_->signalGroup(SIGKILL);
  auto left = processes();
  left.insert(left.end(), before.begin(), before.end());
  for (const auto& p : left) {
    Stat st;
    if (readStat(p.pid, st) && st.startTime == p.startTime) ::kill(p.pid, SIGKILL);
  }
  child_->wait(5s);
  child_.reset();
  std::filesystem::remove(dir_.path() + "/node.pgid");
}

void RabbitMq::stop() { end(30s); }

void RabbitMq::kill() { end(0ms); }

std::string RabbitMq::log() const {
  return child_ ? child_->outSoFar() + child_->errSoFar() : std::string();
}

}  // namespace kavro::testing
