// Unix-style load averages emulated from a processor queue length, for
// systems whose kernel keeps none (Windows). Sampled every 5 s on a
// background thread started once, on the first read; the thread lives until
// the process exits.
//
// Thread-safety: read() may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/error.h"
#include "host/host_stats.h"

namespace kavro::host {

// Where the queue length comes from (PDH on Windows, a fake in tests).
class QueueLengthSource {
 public:
  virtual ~QueueLengthSource() = default;
  // Set-up; an error ends the sampler silently (averages stay 0, no error).
  virtual Status open() = 0;
  // One sample; an error counts as a sample of 0 and is stored.
  virtual Result<double> sample() = 0;
};

class LoadSampler {
 public:
  using SourceFactory = std::function<std::unique_ptr<QueueLengthSource>()>;

  explicit LoadSampler(SourceFactory factory,
                       std::chrono::milliseconds period = std::chrono::seconds(5));
  ~LoadSampler();  // stops and joins the thread (tests); production never destroys it

  // The averages and the error of the most recent sample. The first call starts sampling.
  Result<LoadAvg> read();

  // The decay rule, exposed for tests: avg * f + value * (1 - f).
  static LoadAvg decay(const LoadAvg& avg, double value);
  static constexpr double kPeriodSeconds = 5.0;

  // Test hook: blocks until at least n samples have been taken or `timeout` passes.
  bool waitForSamples(int n, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::host
