// The GPU sensor provider against a real HTTP server on loopback.
#include "providers/gpu_lhm.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/cycle.h"
#include "core/context.h"
#include "core/log.h"
#include "providers/gpu_lhm_parse.h"

namespace kavro::providers {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDetected =
    "gpu-lhm: LibreHardwareMonitor HTTP API detected, monitoring GPUs";
constexpr const char* kNotAvailable =
    "gpu-lhm: LibreHardwareMonitor HTTP API not available (is Remote Web Server running?): ";

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(KAVRO_TESTDATA) + "/lhm/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A loopback server for /data.json on a free port. Handlers that hold a
// request back wait on `release()` for at most 3 s, so teardown is prompt.
class LhmServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit LhmServer(Handler h, int port = 0) {
    server_.Get("/data.json", [this, h](const httplib::Request& rq, httplib::Response& rs) {
      ++hits_;
      h(rq, rs);
    });
    port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1")
                      : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 200 && port_ > 0 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
  }
  ~LhmServer() { stop(); }

  void stop() {
    release();
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  int hits() const { return hits_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/data.json"; }

  // For handlers: block until released (bounded).
  void hold() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 3s, [this] { return released_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::atomic<int> hits_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

class GpuLhmHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line.substr(log::prefix().size()));
    });
  }
  void TearDown() override { log::setSink(nullptr); }

  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void clearLines() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

  Result<MetricList> collect(Provider& p) { return p.Collect(*ctx_); }

  ContextPtr ctx_ = Context::background();
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(GpuLhmHttp, ProbeSucceedsAndEachCollectionFetchesAfresh) {
  const std::string body = readFixture("two_gpus_de.json");
  LhmServer srv([&](const auto&, auto& rs) { rs.set_content(body, "application/json"); });
  ASSERT_GT(srv.port(), 0);
  auto p = newGpuLhmProvider(srv.url());
  EXPECT_EQ(p->Name(), "gpu-lhm");

  for (int i = 0; i < 2; ++i) {
    auto got = collect(*p);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), 17u);
    EXPECT_EQ((*got)[0].Device, "gpu0");
    EXPECT_EQ((*got)[16].Device, "gpu1");
    for (const auto& m : *got) EXPECT_EQ(m.Timestamp, (*got)[0].Timestamp);
  }
  EXPECT_EQ(srv.hits(), 3);  // one probe, two fetches
  EXPECT_EQ(lines(), std::vector<std::string>{kDetected});
}

TEST_F(GpuLhmHttp, DocumentWithoutHardwareIdsSaysSoOnceOrIsReadByIcons) {
  const std::string body = readFixture("desktop_old.json");
  LhmServer srv([&](const auto&, auto& rs) { rs.set_content(body, "application/json"); });
  auto gpuOnly = newGpuLhmProvider(srv.url());
  for (int i = 0; i < 2; ++i) {
    auto got = collect(*gpuOnly);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(got->empty());
  }
  const std::string noIds =
      "gpu-lhm: the server's document has no hardware identifiers (HardwareId), so no GPU is "
      "found; LibreHardwareMonitor 0.9.5 adds them (or list more kinds in hardware to read this "
      "document by its icons)";
  EXPECT_EQ(lines(), (std::vector<std::string>{kDetected, noIds}));

  auto whole = newGpuLhmProvider(srv.url(), {"gpu", "cpu"});
  auto got = collect(*whole);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::set<std::string> devices;
  for (const auto& m : *got) devices.insert(m.Device);
  EXPECT_EQ(devices, (std::set<std::string>{"cpu0", "gpu0"}));
}

TEST_F(GpuLhmHttp, ProbeFailureStaysSilentEvenAfterTheServerStarts) {
  int port;
  {
    LhmServer gone([](const auto&, auto&) {});
    port = gone.port();
  }
  auto p = newGpuLhmProvider("http://127.0.0.1:" + std::to_string(port) + "/data.json");
  for (int i = 0; i < 2; ++i) {
    auto got = collect(*p);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
  }
  LhmServer late([](const auto&, auto& rs) { rs.set_content("{}", "application/json"); }, port);
  auto got = collect(*p);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(late.hits(), 0);

  auto ls = lines();
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_TRUE(ls[0].starts_with(kNotAvailable)) << ls[0];
}

TEST_F(GpuLhmHttp, ProbeSlowerThanTwoSecondsCountsAsUnavailable) {
  LhmServer* self = nullptr;
  LhmServer srv([&](const auto&, auto& rs) {
    self->hold();
    rs.set_content("{}", "application/json");
  });
  self = &srv;
  auto p = newGpuLhmProvider(srv.url());
  auto got = collect(*p);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  srv.release();

  got = collect(*p);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(srv.hits(), 1);
  auto ls = lines();
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_TRUE(ls[0].starts_with(kNotAvailable)) << ls[0];
  EXPECT_NE(ls[0].find("timed out"), std::string::npos) << ls[0];
}

TEST_F(GpuLhmHttp, StatusOtherThan200FailsEveryCollection) {
  LhmServer srv([](const auto&, auto& rs) {
    rs.status = 404;
    rs.set_content("not here", "text/plain");
  });
  auto p = newGpuLhmProvider(srv.url());
  for (int i = 0; i < 2; ++i) {
    auto got = collect(*p);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "LibreHardwareMonitor returned status 404");
  }
  EXPECT_EQ(srv.hits(), 3);
  EXPECT_EQ(lines(), std::vector<std::string>{kDetected});
}

TEST_F(GpuLhmHttp, BodiesThatAreNoSensorTreeFailToParse) {
  const std::pair<const char*, const char*> cases[] = {
      {"<html>LibreHardwareMonitor</html>", "failed to parse JSON: "},
      {R"({"Text":5})", "failed to parse JSON: \"Text\" holds a number, want a string"},
  };
  for (const auto& [body, want] : cases) {
    LhmServer srv([&](const auto&, auto& rs) { rs.set_content(body, "application/json"); });
    auto p = newGpuLhmProvider(srv.url());
    auto got = collect(*p);
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_TRUE(got.error().message().starts_with(want)) << got.error().message();
    EXPECT_NE(got.error().cause(), nullptr);
  }
}

TEST_F(GpuLhmHttp, ServerStoppingAfterTheProbeFailsUntilItReturns) {
  const std::string body = readFixture("one_gpu_en.json");
  auto serve = [&](const auto&, auto& rs) { rs.set_content(body, "application/json"); };
  auto srv = std::make_unique<LhmServer>(serve);
  const int port = srv->port();
  auto p = newGpuLhmProvider(srv->url());
  ASSERT_TRUE(collect(*p).has_value());
  srv.reset();

  for (int i = 0; i < 2; ++i) {
    auto got = collect(*p);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with(
        "failed to fetch data from LibreHardwareMonitor: Get \"http://127.0.0.1:"))
        << got.error().message();
    EXPECT_NE(got.error().cause(), nullptr);
  }

  LhmServer back(serve, port);
  ASSERT_EQ(back.port(), port);
  auto got = collect(*p);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->size(), 4u);
}

TEST_F(GpuLhmHttp, OversizedBodyIsCutOff) {
  const std::string big(9u << 20, ' ');
  LhmServer srv([&](const auto&, auto& rs) { rs.set_content(big + "{}", "application/json"); });
  auto p = newGpuLhmProvider(srv.url());
  auto got = collect(*p);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("failed to read response body: "))
      << got.error().message();
  EXPECT_TRUE(got.error().message().ends_with("body larger than 8388608 bytes"))
      << got.error().message();
}

TEST_F(GpuLhmHttp, TimeLimitCoversHeadersAndBody) {
  // Shortened limits; the product's are 2 s and 5 s.
  const lhm::Limits limits{2000ms, 300ms, 1u << 20};
  std::atomic<int> mode{0};
  LhmServer* self = nullptr;
  LhmServer srv([&](const auto&, auto& rs) {
    if (mode == 1) self->hold();  // no headers until the limit has passed
    if (mode == 2) {              // headers and part of the body, then nothing
      rs.set_chunked_content_provider("application/json",
                                      [self](size_t off, httplib::DataSink& sink) {
                                        if (off == 0) {
                                          sink.write("{\"Text\":", 8);
                                          return true;
                                        }
                                        self->hold();
                                        return false;
                                      });
      return;
    }
    rs.set_content("{}", "application/json");
  });
  self = &srv;
  auto p = lhm::newProvider(srv.url(), limits);
  ASSERT_TRUE(collect(*p).has_value());

  mode = 1;
  auto got = collect(*p);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("failed to fetch data from LibreHardwareMonitor: "))
      << got.error().message();

  mode = 2;
  got = collect(*p);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("failed to read response body: "))
      << got.error().message();
}

// What the cycle hands to its output.
class Recorder final : public publish::MetricPublisher {
 public:
  Status PublishMetric(const wire::Metric& m) override {
    published.push_back(m);
    return {};
  }
  void Close() override {}
  std::vector<wire::Metric> published;
};

long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Sets the peak resident size (VmHWM) back to the current one.
bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // shadow memory and quarantine: no product figures
#else
constexpr bool kSanitized = false;
#endif

// `{"Children":[item,item,...]}` as long as it stays within the body limit.
std::string filled(const std::string& item) {
  const std::size_t cap = lhm::Limits{}.maxBodyBytes;
  std::string s = R"({"Children":[)";
  s.reserve(cap);
  while (s.size() + item.size() + 3 <= cap) s += item + ",";
  s.back() = ']';
  return s + "}";
}

TEST_F(GpuLhmHttp, DocumentThatIsHugeAsATreeStaysBoundedAndTheNextCycleWorks) {
  // Each within the 8 MiB body limit: about 932,000 nodes with an id, or
  // 2.8 million empty ones (about 290 bytes each as nodes).
  const std::string sound = readFixture("one_gpu_en.json");
  const std::string tooMany = filled(R"({"id":1})");
  const std::string empties = filled("{}");
  std::atomic<const std::string*> doc{&sound};
  LhmServer srv([&](const auto&, auto& rs) {
    const std::string* d = doc.load();
    rs.set_content_provider(d->size(), "application/json",
                            [d](size_t off, size_t len, httplib::DataSink& sink) {
                              return sink.write(d->data() + off, std::min<size_t>(len, 1u << 16));
                            });
  });
  ASSERT_GT(srv.port(), 0);
  agent::ProviderList providers;
  providers.push_back(newGpuLhmProvider(srv.url()));
  Recorder out;
  auto cycle = [&](const std::string& body) {
    doc = &body;
    out.published.clear();
    clearLines();
    agent::collectAndPublish(ctx_, providers, out);
  };

  cycle(sound);
  EXPECT_EQ(out.published.size(), 4u);

  // What a cycle may add to the peak: the body, at most kMaxNodes nodes,
  // and what the allocator keeps around them.
  constexpr long kBoundKb = 40 * 1024;
  const std::pair<const std::string*, std::vector<std::string>> hostile[] = {
      {&tooMany,
       {"provider gpu-lhm failed: failed to parse JSON: the document holds more than 32768 nodes"}},
      {&empties, {}},  // nothing in it, and nothing to say
  };
  for (const auto& [body, wantLines] : hostile) {
    const bool measured = !kSanitized && resetPeak();
    const long before = statusKb("VmRSS");
    cycle(*body);
    const long grown = statusKb("VmHWM") - before;
    EXPECT_TRUE(out.published.empty()) << out.published.size() << " figures";
    EXPECT_EQ(lines(), wantLines);
    if (measured) {
      // ASSERT: on a decoder without the bound the next document costs 1.2 GB.
      ASSERT_LT(grown, kBoundKb) << "peak grew by " << grown << " kB";
    }
  }

  cycle(sound);
  EXPECT_EQ(out.published.size(), 4u);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(srv.hits(), 5);  // the probe and four fetches
}

}  // namespace
}  // namespace kavro::providers
