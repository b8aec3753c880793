#include "agent/cycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.h"
#include "publish/printer.h"
#include "support/log_capture.h"

namespace kavro::agent {
namespace {

using namespace std::chrono_literals;
using providers::MetricList;
using wire::Metric;

using kavro::testing::LogCapture;

class FakeProvider : public providers::Provider {
 public:
  using Fn = std::function<Result<MetricList>(Context&)>;
  FakeProvider(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  std::string_view Name() const override { return name_; }
  Result<MetricList> Collect(Context& ctx) override { return fn_(ctx); }

 private:
  std::string name_;
  Fn fn_;
};

class RecordingPublisher : public publish::MetricPublisher {
 public:
  Status PublishMetric(const Metric& m) override {
    seen.push_back(m.Device + "/" + m.Name);
    if (m.Name == "bad") return fail("refused");
    return {};
  }
  std::vector<Status> PublishBatch(std::span<const Metric> ms) override {
    batches.push_back(ms.size());
    return MetricPublisher::PublishBatch(ms);
  }
  void Close() override {}
  std::vector<std::string> seen;
  std::vector<size_t> batches;
};

Metric metric(std::string dev, std::string name) {
  return Metric{.Device = std::move(dev), .Name = std::move(name), .Value = 1};
}

TEST(Cycle, ErrorsDropThatProvidersMetricsOnly) {
  LogCapture cap;
  ProviderList list;
  list.push_back(std::make_unique<FakeProvider>("good", [](Context&) -> Result<MetricList> {
    return MetricList{metric("a", "one"), metric("a", "bad"), metric("a", "two")};
  }));
  list.push_back(std::make_unique<FakeProvider>(
      "broken", [](Context&) -> Result<MetricList> { return fail("boom"); }));
  list.push_back(std::make_unique<FakeProvider>(
      "throws", [](Context&) -> Result<MetricList> { throw std::runtime_error("oops"); }));
  RecordingPublisher pub;
  collectAndPublish(Context::background(), list, pub);
  EXPECT_EQ(pub.seen, (std::vector<std::string>{"a/one", "a/bad", "a/two"}));
  EXPECT_EQ(pub.batches, std::vector<size_t>{3}) << "the whole list handed over at once";
  auto lines = cap.lines();
  auto has = [&](const std::string& s) {
    return std::find(lines.begin(), lines.end(), s) != lines.end();
  };
  EXPECT_TRUE(has("provider broken failed: boom"));
  EXPECT_TRUE(has("provider throws failed: unexpected exception: oops"));
  EXPECT_TRUE(has("publish a/bad failed: refused"));
}

TEST(Cycle, ProvidersRunConcurrentlyWithDerivedDeadlines) {
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  auto body = [&](Context& ctx) -> Result<MetricList> {
    EXPECT_TRUE(ctx.deadline().has_value());
    int now = ++inside;
    maxInside = std::max(maxInside.load(), now);
    // Wait (bounded) until the other provider is inside too.
    for (int i = 0; i < 200 && maxInside < 2; ++i) std::this_thread::sleep_for(5ms);
    --inside;
    return MetricList{};
  };
  ProviderList list;
  list.push_back(std::make_unique<FakeProvider>("p1", body));
  list.push_back(std::make_unique<FakeProvider>("p2", body));
  RecordingPublisher pub;
  collectAndPublish(Context::background(), list, pub);
  EXPECT_EQ(maxInside, 2);
}

TEST(Cycle, CancelledSignalStillPublishes) {
  auto sig = Context::withCancel(Context::background());
  sig->cancel();
  ProviderList list;
  list.push_back(std::make_unique<FakeProvider>("p", [](Context& ctx) -> Result<MetricList> {
    EXPECT_TRUE(ctx.done());
    EXPECT_EQ(ctx.err()->message(), "context canceled");
    return MetricList{metric("x", "y")};
  }));
  RecordingPublisher pub;
  collectAndPublish(sig, list, pub);
  EXPECT_EQ(pub.seen, (std::vector<std::string>{"x/y"}));
}

TEST(Cycle, DeadlineExpires) {
  ProviderList list;
  list.push_back(std::make_unique<FakeProvider>("slow", [](Context& ctx) -> Result<MetricList> {
    if (!ctx.waitFor(5s)) return fail("deadline not seen");
    return fail(*ctx.err());
  }));
  RecordingPublisher pub;
  LogCapture cap;
  collectAndPublish(Context::background(), list, pub, 20ms);
  EXPECT_EQ(cap.lines(),
            (std::vector<std::string>{"provider slow failed: context deadline exceeded"}));
}

TEST(Loop, FirstCycleAfterOnePeriodAndStopsOnCancel) {
  auto ctx = Context::withCancel(Context::background());
  auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> at;
  runLoop(ctx, 100ms, [&] {
    at.push_back(std::chrono::steady_clock::now() - start);
    if (at.size() == 2) ctx->cancel();
  });
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[0], 100ms);
  EXPECT_GE(at[1], 200ms);
}

TEST(Loop, SlowCycleDoesNotBuildBacklog) {
  auto ctx = Context::withCancel(Context::background());
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> at;
  runLoop(ctx, 50ms, [&] {
    at.push_back(std::chrono::steady_clock::now() - start);
    if (++calls == 1) std::this_thread::sleep_for(180ms);  // spans three more ticks
    if (calls == 3) ctx->cancel();
  });
  ASSERT_EQ(at.size(), 3u);
  // Second cycle at once after the slow one (one kept tick), third on the
  // next scheduled tick (250 ms), not immediately (no backlog).
  EXPECT_LT(at[1] - at[0], 260ms);
  EXPECT_GE(at[1] - at[0], 180ms);
  EXPECT_GE(at[2], 250ms);
}

TEST(Printer, StatusLinesAndMetricLines) {
  LogCapture cap;
  config::Config cfg;
  cfg.Host = "box1";
  publish::Printer p(cfg);
  Metric m = metric("cpu", "usage");
  m.Timestamp = wire::SystemTime(std::chrono::milliseconds(1500));
  m.Unit = "pct";
  ASSERT_TRUE(p.PublishMetric(m));
  Metric nan = metric("cpu", "nan");
  nan.Value = std::nan("");
  auto st = p.PublishMetric(nan);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: unsupported value: NaN");
  p.Close();
  p.Close();
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with(
      R"(mqtt dry-run: will topic=status/box1 payload={"status":"offline","ts":)"));
  EXPECT_TRUE(lines[1].starts_with(
      R"(mqtt dry-run: publish topic=status/box1 payload={"status":"online","ts":)"));
  EXPECT_EQ(
      lines[2],
      R"(mqtt dry-run: publish topic=metrics/box1/cpu/usage payload={"value":1,"ts":1500,"unit":"pct","source":""})");
}

}  // namespace
}  // namespace kavro::agent

namespace kavro::agent {
namespace {

TEST(Workers, EveryTaskOnceOnAFewReusedThreads) {
  Workers w(3);
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (size_t n : {1u, 2u, 7u, 12u}) {
    std::vector<std::atomic<int>> ran(n);
    std::vector<std::function<void()>> tasks;
    for (size_t i = 0; i < n; ++i) {
      tasks.emplace_back([&, i] {
        ++ran[i];
        std::lock_guard lk(mu);
        ids.insert(std::this_thread::get_id());
      });
    }
    w.runAll(tasks);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(ran[i], 1) << "task " << i << " of " << n;
  }
  EXPECT_LE(ids.size(), 4u) << "three threads and the caller, kept across batches";
  EXPECT_TRUE(ids.contains(std::this_thread::get_id())) << "the caller takes tasks too";
}

TEST(Workers, ASlowTaskHoldsOneRunnerWhileTheOthersFinishTheRest) {
  Workers w(2);
  std::atomic<int> quickDone{0};
  std::atomic<bool> slowSawAll{false};
  constexpr int kQuick = 9;
  std::vector<std::function<void()>> tasks;
  tasks.emplace_back([&] {
    // Bounded wait for every quick task to finish while this one runs.
    for (int i = 0; i < 400 && quickDone < kQuick; ++i) std::this_thread::sleep_for(5ms);
    slowSawAll = quickDone == kQuick;
  });
  for (int i = 0; i < kQuick; ++i) tasks.emplace_back([&] { ++quickDone; });
  w.runAll(tasks);
  EXPECT_TRUE(slowSawAll);
  EXPECT_EQ(quickDone, kQuick);
}

}  // namespace
}  // namespace kavro::agent
