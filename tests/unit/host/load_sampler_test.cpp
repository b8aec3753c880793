// The load-average sampler with a fake queue-length source. The fake hands
// out samples only when the test releases them, so each check sees an exact
// number of samples; every wait is bounded.
#include "host/load_sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kavro::host {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 5s;  // upper bound only; the tests never sleep for it

// Samples the test has released, one per call to sample(); sample() waits
// (bounded) for the next one. close() releases every waiter for good.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Result<double>> queue;
  bool closed = false;
  std::atomic<int> made{0};

  void release(Result<double> v, int n = 1) {
    std::lock_guard lk(mu);
    for (int i = 0; i < n; ++i) queue.push_back(v);
    cv.notify_all();
  }
  void close() {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
  }
  Result<double> take() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, kWait, [&] { return closed || !queue.empty(); });
    if (queue.empty()) return fail("gate closed");
    Result<double> v = queue.front();
    queue.pop_front();
    return v;
  }
};

class FakeSource : public QueueLengthSource {
 public:
  FakeSource(std::shared_ptr<Gate> g, bool openFails) : g_(std::move(g)), openFails_(openFails) {}
  Status open() override {
    if (openFails_) return fail("no such counter");
    return {};
  }
  Result<double> sample() override { return g_->take(); }

 private:
  std::shared_ptr<Gate> g_;
  bool openFails_;
};

struct Rig {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::unique_ptr<LoadSampler> sampler;

  explicit Rig(bool openFails = false) {
    auto g = gate;
    sampler = std::make_unique<LoadSampler>(
        [g, openFails] {
          g->made++;
          return std::make_unique<FakeSource>(g, openFails);
        },
        1ms);
  }
  ~Rig() {
    gate->close();
    sampler.reset();
  }
};

TEST(LoadSampler, DecayRule) {
  LoadAvg a = LoadSampler::decay(LoadAvg{}, 1);
  EXPECT_NEAR(a.load1, 1 - std::exp(-5.0 / 60), 1e-12);
  EXPECT_NEAR(a.load5, 1 - std::exp(-5.0 / 300), 1e-12);
  EXPECT_NEAR(a.load15, 1 - std::exp(-5.0 / 900), 1e-12);
  EXPECT_NEAR(std::exp(-5.0 / 60), 0.920044, 1e-6);
  LoadAvg b = LoadSampler::decay(LoadAvg{2, 2, 2}, 2);  // a fixed point stays put
  EXPECT_DOUBLE_EQ(b.load1, 2);
  EXPECT_DOUBLE_EQ(b.load15, 2);
}

TEST(LoadSampler, ConstantQueueReaches63PercentAfterTwelveSamples) {
  Rig r;
  auto first = r.sampler->read();  // starts the sampler; nothing sampled yet
  ASSERT_TRUE(first);
  EXPECT_EQ(first->load1, 0);
  EXPECT_EQ(first->load15, 0);

  const double q = 4;
  r.gate->release(q, 12);
  ASSERT_TRUE(r.sampler->waitForSamples(12, kWait));
  auto l = r.sampler->read();
  ASSERT_TRUE(l);
  EXPECT_NEAR(l->load1, (1 - std::exp(-1.0)) * q, 1e-9);  // about 0.632 q
  EXPECT_NEAR(l->load5, (1 - std::exp(-12 * 5.0 / 300)) * q, 1e-9);
  EXPECT_NEAR(l->load15, (1 - std::exp(-12 * 5.0 / 900)) * q, 1e-9);
}

TEST(LoadSampler, FailedSampleIsReportedAndCountsAsZero) {
  Rig r;
  ASSERT_TRUE(r.sampler->read());
  r.gate->release(10.0);
  ASSERT_TRUE(r.sampler->waitForSamples(1, kWait));
  r.gate->release(fail("no data"));
  ASSERT_TRUE(r.sampler->waitForSamples(2, kWait));
  auto bad = r.sampler->read();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no data");

  r.gate->release(0.0);  // a good sample clears the error
  ASSERT_TRUE(r.sampler->waitForSamples(3, kWait));
  auto l = r.sampler->read();
  ASSERT_TRUE(l);
  // 10 once, then two samples of 0 (the failure counted as 0).
  LoadAvg want = LoadSampler::decay(LoadSampler::decay(LoadSampler::decay({}, 10), 0), 0);
  EXPECT_DOUBLE_EQ(l->load1, want.load1);
  EXPECT_DOUBLE_EQ(l->load15, want.load15);
}

TEST(LoadSampler, SourceThatCannotOpenEndsSilently) {
  Rig r(/*openFails=*/true);
  for (int i = 0; i < 3; ++i) {
    auto l = r.sampler->read();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->load1, 0);
    EXPECT_EQ(l->load5, 0);
    EXPECT_EQ(l->load15, 0);
  }
  EXPECT_FALSE(r.sampler->waitForSamples(1, 50ms));
  EXPECT_EQ(r.gate->made.load(), 1);
}

TEST(LoadSampler, StartsOnFirstReadAndOnlyOnce) {
  Rig r;
  EXPECT_EQ(r.gate->made.load(), 0);  // constructing does not start it
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) readers.emplace_back([&] { (void)r.sampler->read(); });
  for (auto& t : readers) t.join();
  r.gate->release(1.0);
  ASSERT_TRUE(r.sampler->waitForSamples(1, kWait));
  EXPECT_EQ(r.gate->made.load(), 1);
}

}  // namespace
}  // namespace kavro::host
