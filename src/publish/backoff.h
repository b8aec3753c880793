// Waits between connection attempts, drawn at random around a fixed
// schedule. Every agent of a fleet loses its broker at the same instant when
// the broker restarts; with one fixed schedule they would all come back in
// the same instant too, wave after wave. Each wait is drawn uniformly around
// the fixed value, so the fleet's mean schedule stays the fixed one while no
// two agents keep the same rhythm.
//
// Pure and single-threaded: one Backoff belongs to one publisher's worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace kavro::publish {

// SplitMix64: small, and the same seed gives the same waits with every
// compiler and standard library (the std distributions do not promise that).
class SeededRandom {
 public:
  explicit SeededRandom(uint64_t seed) : state_(seed) {}
  uint64_t next();
  // Uniform in [0, 1).
  double uniform();

 private:
  uint64_t state_;
};

// A seed from this agent's identity and start: the client identifier, the
// process and a monotonic clock reading. Agents started at the same second
// on one host, or with the same image on many, still draw differently.
uint64_t backoffSeed(std::string_view clientId);

// Uniform in [base - d, base + d] with d = min(spread * base, cap - base):
// the mean is `base` and no wait exceeds `cap` (at the cap itself the wait is
// the cap). A base above the cap counts as the cap.
std::chrono::milliseconds jitteredWait(std::chrono::milliseconds base, double spread,
                                       std::chrono::milliseconds cap, SeededRandom& rng);

// The relative half-widths of the draws. The first reconnection waits decide
// how soon an agent answers a broker that was away for a few seconds, so they
// stay close to the fixed values; the later ones carry the fleet's spread.
// First-connection retries keep one mean (they do not grow), so the fleet's
// spread grows with every retry and half the wait is enough.
inline constexpr int kCloseSteps = 3;  // the waits of 1, 2 and 4 s
inline constexpr double kCloseSpread = 0.2;
inline constexpr double kWideSpread = 0.75;
inline constexpr double kFirstRetrySpread = 0.5;

struct BackoffPlan {
  // Between failed attempts of the first connection.
  std::chrono::milliseconds firstRetry{5'000};
  // After a lost connection: the first wait after a failed attempt, doubled
  // after every further failure up to the cap.
  std::chrono::milliseconds reconnectMin{1'000};
  std::chrono::milliseconds reconnectMax{600'000};
  // Off: the fixed schedule itself (kept for measuring what the draws change).
  bool jitter = true;
};

class Backoff {
 public:
  Backoff(const BackoffPlan& plan, uint64_t seed) : plan_(plan), rng_(seed) {}

  // The wait after a failed attempt of the first connection.
  std::chrono::milliseconds firstRetry();
  // The wait after a failed reconnection attempt; each call is one step
  // further along the doubling schedule.
  std::chrono::milliseconds reconnect();
  // A connection was established or lost: the next reconnection wait is the
  // first of the schedule again.
  void reset() { step_ = 0; }

 private:
  BackoffPlan plan_;
  SeededRandom rng_;
  int step_ = 0;
};

}  // namespace kavro::publish
