#include "support/aedes_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <thread>

namespace kavro::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kDir = KAVRO_TEST_BROKERS_DIR;
constexpr std::string_view kListening = "aedes: listening on";

size_t countOf(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

bool Aedes::installed() {
  return ::access(toolPath("node").c_str(), X_OK) == 0 &&
         ::access((kDir + "/node_modules/aedes/package.json").c_str(), R_OK) == 0;
}

Aedes::Aedes() : port_(freeListenPort()) {}

Aedes::~Aedes() { stop(); }

bool Aedes::awaitListening(size_t linesBefore) {
  for (const auto until = Clock::now() + 15s; Clock::now() < until;) {
    if (countOf(child_->outSoFar(), kListening) > linesBefore && canConnect(port_)) return true;
    if (child_->finished()) break;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool Aedes::start() {
  stop();
  error_.clear();
  if (!installed()) {
    error_ = "node or aedes is missing (" + kDir +
             "/node_modules): both are installed by scripts/install-deps.sh suite";
    return false;
  }
  child_ = std::make_unique<Subprocess>(
      std::vector<std::string>{toolPath("node"), kDir + "/aedes_broker.js", std::to_string(port_)});
  if (awaitListening(0)) return true;
  error_ = "aedes did not come up: " + child_->outSoFar() + child_->errSoFar();
  kill();
  return false;
}

void Aedes::stop() {
  if (!child_) return;
  child_->signal(SIGTERM);
  child_->wait(3s);  // kills with SIGKILL on timeout
  child_.reset();
}

void Aedes::kill() {
  if (!child_) return;
  child_->signal(SIGKILL);
  child_->wait(3s);
  child_.reset();
}

void Aedes::beginOutage() {
  if (!child_) return;
  child_->signal(SIGUSR1);
  // Closed once a connection attempt is refused.
  for (const auto until = Clock::now() + 5s; Clock::now() < until && canConnect(port_);) {
    std::this_thread::sleep_for(20ms);
  }
}

bool Aedes::endOutage() {
  if (!child_) return start();
  const size_t before = countOf(child_->outSoFar(), kListening);
  child_->signal(SIGUSR2);
  if (awaitListening(before)) return true;
  error_ = "aedes did not listen again: " + child_->errSoFar();
  return false;
}

std::string Aedes::log() const { return child_ ? child_->errSoFar() : std::string(); }

}  // namespace kavro::testing
