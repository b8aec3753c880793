// The CPU busy share since the previous call, kept OS-neutral so that both
// HostStats implementations share the arithmetic and its order of tests.
//
// Thread-safety: CpuBaseline may be used from any thread; the swap of the
// stored sample and the computation happen under one lock.
#pragma once

#include <mutex>
#include <optional>

#include "core/error.h"

namespace kavro::host {

// Cumulative CPU times of all processors together, in any one unit
// (seconds on Windows, clock ticks on Linux).
struct CpuSample {
  double all = 0;   // every time kind once
  double busy = 0;  // all minus idle
};

// 0 when busy time did not grow, else 100 when total time did not grow,
// else the busy share of the elapsed total, clamped to 0..100. The tests
// run in this order so that a counter running backwards never gives a
// negative or infinite share.
double busyShare(const CpuSample& prev, const CpuSample& cur);

inline constexpr const char* kNoCpuBaseline =
    "error getting times for cpu percent. lastTimes was nil";

class CpuBaseline {
 public:
  // Stores `cur` as the baseline and returns the share since the one it
  // replaces; kNoCpuBaseline when there was none (the next call succeeds).
  Result<double> swap(const CpuSample& cur);

 private:
  std::mutex mu_;
  std::optional<CpuSample> last_;
};

}  // namespace kavro::host
