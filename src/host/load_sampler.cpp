#include "host/load_sampler.h"

#include <cmath>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

namespace kavro::host {

namespace {

// One sampling period over time constants of one, five and fifteen minutes.
const double kF1 = 1 / std::exp(LoadSampler::kPeriodSeconds / 60);
const double kF5 = 1 / std::exp(LoadSampler::kPeriodSeconds / 300);
const double kF15 = 1 / std::exp(LoadSampler::kPeriodSeconds / 900);

}  // namespace

struct LoadSampler::Impl {
  SourceFactory factory;
  std::chrono::milliseconds period;
  std::once_flag started;
  std::thread thread;

  // The figures readers see.
  std::shared_mutex dataMu;
  LoadAvg avg;
  std::optional<Error> lastErr;

  // Stop request (destructor) and the sample count that tests wait on.
  std::mutex runMu;
  std::condition_variable runCv;
  bool stopping = false;
  int samples = 0;

  void run() {
    std::unique_ptr<QueueLengthSource> src = factory ? factory() : nullptr;
    // No source means no figures to emulate: the averages stay 0 with no
    // error, which readers cannot tell from an idle machine, by design.
    if (!src || !src->open()) return;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      Result<double> v = src->sample();
      {
        std::unique_lock lk(dataMu);
        avg = decay(avg, v ? *v : 0.0);
        lastErr = v ? std::nullopt : std::optional<Error>(v.error());
      }
      std::unique_lock lk(runMu);
      ++samples;
      runCv.notify_all();
      // A ticker that keeps at most one pending tick: after a slow sample
      // the next one follows at once, and the schedule does not try to catch up.
      next += period;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;
      if (runCv.wait_until(lk, next, [&] { return stopping; })) return;
    }
  }
};

LoadSampler::LoadSampler(SourceFactory factory, std::chrono::milliseconds period)
    : impl_(std::make_unique<Impl>()) {
  impl_->factory = std::move(factory);
  impl_->period = period;
}

LoadSampler::~LoadSampler() {
  {
    std::lock_guard lk(impl_->runMu);
    impl_->stopping = true;
  }
  impl_->runCv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<LoadAvg> LoadSampler::read() {
  std::call_once(impl_->started, [im = impl_.get()] {
    // Without a thread there is no sampling: the figures stay 0, as when the
    // source cannot be opened.
    try {
      im->thread = std::thread([im] { im->run(); });
    } catch (const std::system_error&) {
    }
  });
  std::shared_lock lk(impl_->dataMu);
  if (impl_->lastErr) return fail(*impl_->lastErr);
  return impl_->avg;
}

LoadAvg LoadSampler::decay(const LoadAvg& avg, double value) {
  return LoadAvg{avg.load1 * kF1 + value * (1 - kF1), avg.load5 * kF5 + value * (1 - kF5),
                 avg.load15 * kF15 + value * (1 - kF15)};
}

bool LoadSampler::waitForSamples(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->runMu);
  return impl_->runCv.wait_for(lk, timeout, [&] { return impl_->samples >= n; });
}

}  // namespace kavro::host
