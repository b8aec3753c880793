// Captures the agent's log lines, without the date prefix, while alive.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kavro::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& needle) const;
  // Waits until a line contains `needle` or `timeout` passes.
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout) const;
  // Waits until a line equal to `line` was logged or `timeout` passes.
  bool waitForLine(const std::string& line,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::string joined() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kavro::testing
