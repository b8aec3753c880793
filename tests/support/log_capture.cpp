#include "support/log_capture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "core/log.h"

namespace kavro::testing {

struct LogCapture::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  log::setSink([weak](std::string_view line) {
    auto s = weak.lock();
    if (!s) return;
    constexpr std::string_view kTag = "kavro-metrics: ";
    auto at = line.find(kTag);
    std::string msg(at == std::string_view::npos ? line : line.substr(at + kTag.size()));
    {
      std::lock_guard lk(s->mu);
      s->lines.push_back(std::move(msg));
    }
    s->cv.notify_all();
  });
}

LogCapture::~LogCapture() { log::setSink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(state_->mu);
  return state_->lines;
}

bool LogCapture::contains(const std::string& needle) const {
  for (const auto& l : lines()) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool LogCapture::waitFor(const std::string& needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] {
    for (const auto& l : state_->lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

std::string LogCapture::joined() const {
  std::string out;
  for (const auto& l : lines()) out += l + "\n";
  return out;
}

bool LogCapture::waitForLine(const std::string& line, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] {
    return std::find(state_->lines.begin(), state_->lines.end(), line) != state_->lines.end();
  });
}

}  // namespace kavro::testing
