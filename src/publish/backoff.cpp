#include "publish/backoff.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#ifdef _WIN32
#include <process.h>
#define KAVRO_GETPID _getpid
#else
#include <unistd.h>
#define KAVRO_GETPID ::getpid
#endif

namespace kavro::publish {

uint64_t SeededRandom::next() {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

double SeededRandom::uniform() {
  // The top 53 bits: every double in [0, 1) of that grid equally likely.
  return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

uint64_t backoffSeed(std::string_view clientId) {
  // Each part goes through the generator's mixing step, so that seeds built
  // from nearby readings are not nearby themselves.
  uint64_t seed = std::hash<std::string_view>{}(clientId);
  seed = SeededRandom(seed ^ static_cast<uint64_t>(KAVRO_GETPID())).next();
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return SeededRandom(seed ^ static_cast<uint64_t>(ticks)).next();
}

std::chrono::milliseconds jitteredWait(std::chrono::milliseconds base, double spread,
                                       std::chrono::milliseconds cap, SeededRandom& rng) {
  base = std::min(base, cap);
  const double b = static_cast<double>(base.count());
  const double d = std::min(spread * b, static_cast<double>(cap.count()) - b);
  const double wait = b + (2.0 * rng.uniform() - 1.0) * d;
  return std::chrono::milliseconds(std::llround(std::clamp(wait, 0.0, b + d)));
}

std::chrono::milliseconds Backoff::firstRetry() {
  if (!plan_.jitter) return plan_.firstRetry;
  return jitteredWait(plan_.firstRetry, kFirstRetrySpread, plan_.firstRetry * 2, rng_);
}

std::chrono::milliseconds Backoff::reconnect() {
  // The fixed value of this step: the first wait doubled `step_` times.
  std::chrono::milliseconds base = plan_.reconnectMin;
  for (int i = 0; i < step_ && base < plan_.reconnectMax; ++i) base *= 2;
  base = std::min(base, plan_.reconnectMax);
  const double spread = step_ < kCloseSteps ? kCloseSpread : kWideSpread;
  if (base < plan_.reconnectMax && step_ < 64) ++step_;
  if (!plan_.jitter) return base;
  return jitteredWait(base, spread, plan_.reconnectMax, rng_);
}

}  // namespace kavro::publish
