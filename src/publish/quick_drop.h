// Tells a broker that keeps closing the connection right after accepting
// it. Two clients with the same client id do exactly that to each other: the
// broker closes the older connection whenever the other one connects, and
// without a hint the log shows only endless "connection lost" lines.
//
// Pure and not thread-safe: the publisher calls it under its own lock.
#pragma once

#include <chrono>
#include <optional>

namespace kavro::publish {

class QuickDropDetector {
 public:
  using Clock = std::chrono::steady_clock;

  // A drop counts as quick when it comes at most `quick` after the
  // connection was accepted; `inRow` quick drops in a row make a run.
  explicit QuickDropDetector(Clock::duration quick = std::chrono::seconds(5), int inRow = 3)
      : quick_(quick), inRow_(inRow) {}

  void connected(Clock::time_point now) { since_ = now; }

  // A lost connection. True once per run of quick drops: at the drop that
  // completes the first `inRow` of them. A connection that lasts longer ends
  // the run, so a later run is reported again.
  bool lost(Clock::time_point now) {
    const bool quick = since_ && now - *since_ <= quick_;
    since_.reset();
    if (!quick) {
      count_ = 0;
      reported_ = false;
      return false;
    }
    if (++count_ < inRow_ || reported_) return false;
    reported_ = true;
    return true;
  }

 private:
  Clock::duration quick_;
  int inRow_;
  std::optional<Clock::time_point> since_;
  int count_ = 0;
  bool reported_ = false;
};

}  // namespace kavro::publish
