// The waits between connection attempts: the fixed schedule, the bounds of
// each draw around it, and that the draws average to the fixed schedule.
#include "publish/backoff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kavro::publish {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The fixed reconnection schedule and each step's relative half-width.
struct Step {
  milliseconds base;
  double spread;
};
const std::vector<Step> kSchedule = {
    {1s, 0.2},    {2s, 0.2},    {4s, 0.2},    {8s, 0.75},   {16s, 0.75},  {32s, 0.75},  {64s, 0.75},
    {128s, 0.75}, {256s, 0.75}, {512s, 0.75}, {600s, 0.75}, {600s, 0.75}, {600s, 0.75},
};

TEST(Backoff, WithoutJitterTheFixedSchedule) {
  Backoff b(BackoffPlan{.jitter = false}, 1);
  for (int round = 0; round < 2; ++round) {
    for (const Step& s : kSchedule) EXPECT_EQ(b.reconnect(), s.base);
    b.reset();
  }
  EXPECT_EQ(b.firstRetry(), 5s);
}

TEST(Backoff, EachWaitWithinItsBounds) {
  for (uint64_t seed : {uint64_t{1}, uint64_t{42}, uint64_t{0x5eed}, UINT64_MAX}) {
    SCOPED_TRACE(seed);
    Backoff b(BackoffPlan{}, seed);
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < kSchedule.size(); ++i) {
        const auto [base, spread] = kSchedule[i];
        const double half = std::min(spread * base.count(), 600'000.0 - base.count());
        const auto w = b.reconnect();
        EXPECT_GE(w.count(), base.count() - half - 1) << "step " << i;
        EXPECT_LE(w.count(), base.count() + half + 1) << "step " << i;
        EXPECT_LE(w, 600s);
      }
      b.reset();
      const auto f = b.firstRetry();
      EXPECT_GE(f, 2500ms);
      EXPECT_LE(f, 7500ms);
    }
  }
}

// Over many draws the mean is the fixed value, and the draws really use
// their whole range (a spread that collapsed would pass the bounds above).
TEST(Backoff, MeanIsTheFixedValue) {
  struct Case {
    milliseconds base;
    double spread;
    milliseconds cap;
  } cases[] = {
      {1s, kCloseSpread, 600s},  {4s, kCloseSpread, 600s},  {5s, kFirstRetrySpread, 10s},
      {8s, kWideSpread, 600s},   {512s, kWideSpread, 600s}, {600s, kWideSpread, 600s},
      {100ms, kWideSpread, 10s},
  };
  for (uint64_t seed : {uint64_t{7}, uint64_t{2026}}) {
    SeededRandom rng(seed);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.base.count());
      constexpr int kDraws = 100'000;
      double sum = 0;
      int64_t lo = INT64_MAX, hi = 0;
      for (int i = 0; i < kDraws; ++i) {
        const auto w = jitteredWait(c.base, c.spread, c.cap, rng).count();
        sum += static_cast<double>(w);
        lo = std::min(lo, w);
        hi = std::max(hi, w);
      }
      const double base = static_cast<double>(c.base.count());
      const double half = std::min(c.spread * base, c.cap.count() - base);
      EXPECT_NEAR(sum / kDraws, base, base * 0.005 + 0.5);
      EXPECT_LE(lo, base - 0.98 * half);
      EXPECT_GE(hi, base + 0.98 * half);
    }
  }
}

TEST(Backoff, SameSeedSameWaitsOtherSeedOthers) {
  auto draws = [](uint64_t seed) {
    Backoff b(BackoffPlan{}, seed);
    std::vector<int64_t> out;
    for (int i = 0; i < 8; ++i) out.push_back(b.reconnect().count());
    out.push_back(b.firstRetry().count());
    return out;
  };
  EXPECT_EQ(draws(99), draws(99));
  EXPECT_NE(draws(99), draws(100));
  // Agents of one image started together still differ by their identity.
  EXPECT_NE(backoffSeed("kavro-host-a"), backoffSeed("kavro-host-b"));
}

}  // namespace
}  // namespace kavro::publish
