// The agent binary with its durable store against a real mosquitto: an
// outage across a restart, kill -9 at random points, the byte bound, and a
// store directory holding damaged files.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "publish/store_drain.h"
#include "store/offline_store.h"
#include "support/mosquitto_fixture.h"
#include "support/subprocess.h"

namespace kavro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<Subprocess> startAgent(const Mosquitto& broker, const std::string& host,
                                       const std::string& storeDir,
                                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{
      KAVRO_BINARY, "-config",          "",          "-broker", broker.url(),         "-host", host,
      "-client-id", "kavro-it-" + host, "-interval", "1",       "-offline-store-dir", storeDir};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<Subprocess>(argv,
                                      std::vector<std::string>{"KAVRO_HOST", "KAVRO_BROKER_URL"});
}

int64_t payloadTs(const std::string& payload) {
  static const std::regex ts(R"("ts":(\d+))");
  std::smatch m;
  return std::regex_search(payload, m, ts) ? std::stoll(m[1]) : -1;
}

// What arrived, per topic, in arrival order (copies sent again included).
struct Arrivals {
  std::map<std::string, std::vector<int64_t>> byTopic;
  size_t total = 0;

  std::map<std::string, std::string> lastPayload;

  bool take(Subscriber& sub, std::chrono::milliseconds wait) {
    auto m = sub.next(wait);
    if (!m) return false;
    byTopic[m->topic].push_back(payloadTs(m->payload));
    lastPayload[m->topic] = m->payload;
    ++total;
    return true;
  }
  std::vector<int64_t> distinct(const std::string& topic) {
    auto v = byTopic[topic];
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  }
  size_t distinctTotal() {
    size_t n = 0;
    for (auto& [t, v] : byTopic) n += distinct(t).size();
    return n;
  }
  // Reads until a message on `topic` measured after `ts` arrived.
  bool until(Subscriber& sub, const std::string& topic, int64_t ts, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto& v = byTopic[topic];
      if (!v.empty() && v.back() > ts) return true;
      take(sub, 500ms);
    }
    return false;
  }
};

// Cycles measured between `from` and `to` (ms): one about every second.
void expectEveryCycle(const std::vector<int64_t>& cycles, int64_t from, int64_t to,
                      const std::string& what) {
  std::vector<int64_t> in;
  std::copy_if(cycles.begin(), cycles.end(), std::back_inserter(in),
               [&](int64_t t) { return t >= from && t <= to; });
  ASSERT_FALSE(in.empty()) << what;
  EXPECT_LE(in.front() - from, 1800) << what;
  EXPECT_LE(to - in.back(), 1800) << what;
  for (size_t i = 1; i < in.size(); ++i) {
    EXPECT_LE(in[i] - in[i - 1], 1600) << what << ": gap before " << in[i];
  }
}

TEST(OfflineStoreAgent, OutageAcrossARestartLosesNoCycleAndKeepsTheOrder) {
  Mosquitto broker({.persistence = true});
  ASSERT_TRUE(broker.start()) << broker.error();
  const std::string host = "it-restart";
  Subscriber sub(broker, "metrics/" + host + "/#",
                 "kavro-it-restart-" + std::to_string(::getpid()));
  ASSERT_TRUE(sub.connected());
  std::this_thread::sleep_for(1500ms);  // the broker's autosave keeps the session
  broker.stop();

  TempDir tmp;
  const std::string dir = tmp.path() + "/store";
  // No broker at all: with the store the loop starts at once, and every
  // cycle of the 21 s is kept.
  const int64_t start1 = nowMs();
  auto first = startAgent(broker, host, dir);
  std::this_thread::sleep_for(21s);
  first->signal(SIGINT);
  auto r1 = first->wait(15s);
  EXPECT_EQ(r1.exitCode, 0) << r1.err;
  const int64_t stop1 = nowMs();

  const int64_t start2 = nowMs();
  auto second = startAgent(broker, host, dir);
  EXPECT_TRUE(second->waitForErr("messages waiting in", 5s)) << second->errSoFar();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(broker.start()) << broker.error();
  const int64_t up = nowMs();

  Arrivals got;
  const std::string cpu = "metrics/" + host + "/cpu/usage";
  EXPECT_TRUE(got.until(sub, cpu, up + 9000, 60s)) << second->errSoFar();
  const int64_t stop2 = nowMs();
  second->signal(SIGINT);
  auto r2 = second->wait(15s);
  EXPECT_EQ(r2.exitCode, 0) << r2.err;
  while (got.take(sub, 2s)) {
  }

  const auto cycles = got.distinct(cpu);
  const auto firstRun = std::count_if(cycles.begin(), cycles.end(),
                                      [&](int64_t t) { return t > start1 && t < stop1; });
  EXPECT_GE(firstRun, 18) << ::testing::PrintToString(cycles);
  expectEveryCycle(cycles, start1 + 1500, stop1 - 500, "first run");
  // The second run measures from its start too, before the broker is back.
  expectEveryCycle(cycles, start2 + 1500, stop2 - 1500, "second run");
  EXPECT_GE(got.byTopic.size(), 25u);
  for (auto& [topic, arrivals] : got.byTopic) {
    // In measurement order, each cycle once.
    EXPECT_TRUE(std::is_sorted(arrivals.begin(), arrivals.end())) << topic;
    // A cycle that ran into an interrupt may lack what a provider gave up:
    // the last second of each run is left out of the comparison.
    auto nearStop = [&](int64_t t) { return (t > stop1 - 1500 && t <= stop1) || t > stop2 - 1500; };
    auto d = got.distinct(topic);
    std::erase_if(d, nearStop);
    auto c = cycles;
    std::erase_if(c, nearStop);
    EXPECT_EQ(d.size(), c.size()) << topic;
  }
  EXPECT_EQ(got.total, got.distinctTotal()) << "copies after a clean stop";
}

TEST(OfflineStoreAgent, KillAtRandomPointsLosesNothingWritten) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  const std::string host = "it-kill9";
  Subscriber sub(broker, "metrics/" + host + "/#");
  ASSERT_TRUE(sub.connected());
  TempDir tmp;
  const std::string dir = tmp.path() + "/store";

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> lifetime(3500, 6000);
  struct Run {
    int64_t start, end;
  };
  std::vector<Run> runs;
  Arrivals got;
  for (int i = 0; i < 4; ++i) {
    const int64_t start = nowMs();
    auto agent = startAgent(broker, host, dir);
    const auto until = Clock::now() + std::chrono::milliseconds(lifetime(rng));
    while (Clock::now() < until) got.take(sub, 100ms);
    agent->signal(SIGKILL);
    agent->wait(5s);
    runs.push_back({start, nowMs()});
  }
  const int64_t start = nowMs();
  auto last = startAgent(broker, host, dir);
  const std::string cpu = "metrics/" + host + "/cpu/usage";
  EXPECT_TRUE(got.until(sub, cpu, start + 2500, 30s)) << last->errSoFar();
  last->signal(SIGINT);
  EXPECT_EQ(last->wait(15s).exitCode, 0);
  while (got.take(sub, 2s)) {
  }

  const auto cycles = got.distinct(cpu);
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i) + ", seed " + std::to_string(seed));
    // Written surely by a second before the kill; the cycle under way may be lost.
    expectEveryCycle(cycles, runs[i].start + 1000, runs[i].end - 1000, "killed run");
  }
  for (auto& [topic, arrivals] : got.byTopic) {
    EXPECT_EQ(got.distinct(topic).size(), cycles.size()) << topic << " (whole cycles)";
  }
  EXPECT_LE(got.total - got.distinctTotal(), runs.size() * publish::kDrainWindow);
}

// Appends `count` messages of about 1 KB under metrics/<host>/old/<n>.
void appendOld(store::OfflineStore& s, const std::string& host, int from, int count) {
  const std::string pad(1000, 'x');
  std::vector<std::string> topics, payloads;
  for (int i = from; i < from + count; ++i) {
    topics.push_back("metrics/" + host + "/old/" + std::to_string(i));
    payloads.push_back("{\"value\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}");
  }
  std::vector<store::Outgoing> batch;
  for (size_t i = 0; i < topics.size(); ++i) batch.push_back({topics[i], payloads[i]});
  s.append(batch);
  ASSERT_EQ(s.takeDropped(), 0u);
}

void prefill(const std::string& dir, const std::string& host, int from, int count, uint64_t bound) {
  auto s = store::openOfflineStore(dir, bound);
  appendOld(*s, host, from, count);
}

uintmax_t storeBytes(const std::string& dir) {
  uintmax_t n = 0;
  if (!fs::is_directory(dir)) return 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".seg") n += fs::file_size(e.path());
  }
  return n;
}

TEST(OfflineStoreAgent, TheBoundDropsTheOldestSaysHowManyAndKeepsTheNewest) {
  Mosquitto broker;
  const std::string host = "it-bound";
  TempDir tmp;
  const std::string dir = tmp.path() + "/store";
  // Nearly 1 MiB of old messages, in batches as cycles would write them.
  int n = 0;
  {
    auto s = store::openOfflineStore(dir, 1u << 20);
    while (storeBytes(dir) + 6'000 < (1u << 20)) {
      appendOld(*s, host, n, 5);
      n += 5;
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // The broker is away: the agent's cycles push the store over the bound.
  auto away = startAgent(broker, host, dir, {"-offline-store-max-mb", "1"});
  std::this_thread::sleep_for(16s);
  away->signal(SIGINT);
  auto r = away->wait(15s);
  EXPECT_EQ(r.exitCode, 0);
  std::smatch m;
  const std::regex line(R"(store: offline store full: (\d+) oldest messages dropped)");
  ASSERT_TRUE(std::regex_search(r.err, m, line)) << r.err;
  const int dropped = std::stoi(m[1]);
  EXPECT_GT(dropped, 0);
  EXPECT_LT(dropped, n);
  EXPECT_LE(storeBytes(dir), 1u << 20);

  ASSERT_TRUE(broker.start()) << broker.error();
  Subscriber sub(broker, "metrics/" + host + "/#");
  ASSERT_TRUE(sub.connected());
  const int64_t start = nowMs();
  auto back = startAgent(broker, host, dir, {"-offline-store-max-mb", "1"});
  Arrivals got;
  const std::string cpu = "metrics/" + host + "/cpu/usage";
  EXPECT_TRUE(got.until(sub, cpu, start + 1500, 30s)) << back->errSoFar();
  back->signal(SIGINT);
  back->wait(15s);
  while (got.take(sub, 1s)) {
  }
  // The oldest went, exactly as many as logged; the rest and the newest came.
  std::set<int> old;
  for (const auto& [topic, ts] : got.byTopic) {
    const std::string prefix = "metrics/" + host + "/old/";
    if (topic.starts_with(prefix)) old.insert(std::stoi(topic.substr(prefix.size())));
  }
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(*old.begin(), dropped);
  EXPECT_EQ(*old.rbegin(), n - 1);
  EXPECT_EQ(static_cast<int>(old.size()), n - dropped);
  const auto cycles = got.distinct(cpu);
  EXPECT_GE(std::count_if(cycles.begin(), cycles.end(), [&](int64_t t) { return t < start; }), 3)
      << "cycles measured while the broker was away";
}

TEST(OfflineStoreAgent, DamagedFilesAreSetAsideAndTheAgentPublishes) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  const std::string host = "it-damage";
  Subscriber sub(broker, "metrics/" + host + "/#");
  ASSERT_TRUE(sub.connected());
  TempDir tmp;
  const std::string dir = tmp.path() + "/store";
  // Five segments of ten messages each (16 KiB segments under a 64 KiB bound).
  for (int i = 0; i < 5; ++i) prefill(dir, host, i * 10, 10, 64 * 1024);
  std::vector<fs::path> segs;
  for (const auto& e : fs::directory_iterator(dir)) segs.push_back(e.path());
  std::erase_if(segs, [](const fs::path& p) { return p.extension() != ".seg"; });
  std::sort(segs.begin(), segs.end());
  ASSERT_EQ(segs.size(), 5u);
  fs::resize_file(segs[1], fs::file_size(segs[1]) - 5);  // torn write
  {
    std::fstream f(segs[2], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(segs[2]) - 10));
    f.put('#');  // flipped byte in the last record
  }
  {
    std::fstream f(segs[3], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(8);
    f.put(7);  // a newer format
  }
  fs::resize_file(segs[4], 0);
  fs::create_directory(dir + "/00000000000000099999.seg");

  const int64_t start = nowMs();
  auto agent = startAgent(broker, host, dir);
  Arrivals got;
  const std::string cpu = "metrics/" + host + "/cpu/usage";
  EXPECT_TRUE(got.until(sub, cpu, start + 1500, 30s)) << agent->errSoFar();
  agent->signal(SIGINT);
  auto r = agent->wait(15s);
  EXPECT_EQ(r.exitCode, 0);
  for (const char* said : {"a record is cut short", "a record is damaged", "newer format version",
                           "the file is empty", "not a regular file"}) {
    EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
  }
  for (size_t i = 1; i < segs.size(); ++i) {
    EXPECT_TRUE(fs::exists(segs[i].string() + ".damaged")) << segs[i];
  }
  while (got.take(sub, 1s)) {
  }
  std::set<int> old;
  for (const auto& [topic, ts] : got.byTopic) {
    const std::string prefix = "metrics/" + host + "/old/";
    if (topic.starts_with(prefix)) old.insert(std::stoi(topic.substr(prefix.size())));
  }
  std::set<int> want;
  for (int i = 0; i < 10; ++i) want.insert(i);   // sound
  for (int i = 10; i < 19; ++i) want.insert(i);  // all but the torn record
  for (int i = 20; i < 29; ++i) want.insert(i);  // all but the damaged record
  EXPECT_EQ(old, want);
  EXPECT_FALSE(got.distinct(cpu).empty());
}

// Messages under way when the connection drops are sent again after the
// reconnection: one line says how many, in words, instead of a line per
// message with the client library's code.
TEST(OfflineStoreAgent, MessagesUnderWayAtADropAreCountedOnce) {
  for (const bool withStore : {false, true}) {
    SCOPED_TRACE(withStore ? "durable store" : "memory");
    Mosquitto broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    const std::string host = withStore ? "it-drop-store" : "it-drop-memory";
    Subscriber sub(broker, "metrics/" + host + "/#");
    ASSERT_TRUE(sub.connected());
    TempDir tmp;
    std::vector<std::string> argv{KAVRO_BINARY,       "-config",   "",   "-broker",
                                  broker.url(),       "-host",     host, "-client-id",
                                  "kavro-it-" + host, "-interval", "1"};
    if (withStore) {
      argv.push_back("-offline-store-dir");
      argv.push_back(tmp.path() + "/store");
    }
    Subprocess agent(argv, {"KAVRO_HOST", "KAVRO_BROKER_URL"});
    ASSERT_TRUE(sub.next(15s)) << agent.errSoFar();
    // Frozen, the broker takes the next cycle and acknowledges none of it;
    // killed, it resets the connection with the cycle under way.
    broker.signal(SIGSTOP);
    std::this_thread::sleep_for(2500ms);
    broker.kill();
    ASSERT_TRUE(agent.waitForErr("mqtt: connection lost", 10s)) << agent.errSoFar();
    ASSERT_TRUE(broker.start()) << broker.error();
    EXPECT_TRUE(agent.waitForErr("under way when the connection was lost are sent again", 30s))
        << agent.errSoFar();
    agent.signal(SIGINT);
    auto r = agent.wait(15s);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err.find("MQTT error [-11]"), std::string::npos) << r.err;
    std::smatch m;
    static const std::regex line(R"(mqtt: (\d+) messages under way)");
    ASSERT_TRUE(std::regex_search(r.err, m, line)) << r.err;
    EXPECT_GT(std::stoi(m[1]), 0);
  }
}

// A broker that drops the connection of a client that sends a packet over
// its size limit, and a watched process whose command line makes its $info
// record larger than that: the record goes alone after the first drop, is
// given up at the second with one line, and everything measured after it
// arrives; the drops do not make the agent reconnect every second.
TEST(OfflineStoreAgent, AMessageTheBrokerDropsConnectionsOverIsGivenUp) {
  TempDir tmp;
  // A copy of sleep under a name of our own, with a 100 kB command line
  // (sleep adds up its arguments).
  const std::string exe = tmp.path() + "/kavrobigcmd";
  fs::copy_file("/bin/sleep", exe);
  std::vector<std::string> big{exe, "120"};
  for (int i = 0; i < 50'000; ++i) big.push_back("0");
  Subprocess watched(big);
  for (const bool withStore : {false, true}) {
    SCOPED_TRACE(withStore ? "durable store" : "memory");
    Mosquitto broker({.extraConfig = "max_packet_size 65536\n"});
    ASSERT_TRUE(broker.start()) << broker.error();
    const std::string host = withStore ? "it-big-store" : "it-big-memory";
    Subscriber sub(broker, "metrics/#");
    ASSERT_TRUE(sub.connected());
    std::vector<std::string> argv{KAVRO_BINARY,       "-config",        "",
                                  "-broker",          broker.url(),     "-host",
                                  host,               "-client-id",     "kavro-it-" + host,
                                  "-interval",        "1",              "-enable-process",
                                  "-process-names",   "^kavrobigcmd$",  "-self-metrics"};
    if (withStore) {
      argv.push_back("-offline-store-dir");
      argv.push_back(tmp.path() + "/store-" + host);
    }
    auto agent = std::make_unique<Subprocess>(
        argv, std::vector<std::string>{"KAVRO_HOST", "KAVRO_BROKER_URL"});
    const std::string cpu = "metrics/" + host + "/cpu/usage";
    const std::string dropped = "metrics/" + host + "/agent/dropped_messages";
    Arrivals got;
    // Past the first connection's wait (memory) and the drops.
    ASSERT_TRUE(got.until(sub, cpu, 0, 30s)) << agent->errSoFar();
    const int64_t firstCycle = got.byTopic[cpu].front();
    const auto watchFrom = Clock::now();
    while (Clock::now() - watchFrom < 12s) got.take(sub, 500ms);
    agent->signal(SIGINT);
    auto r = agent->wait(15s);
    EXPECT_EQ(r.exitCode, 0);

    const auto lines = logMessages(r.err);
    const auto count = [&](const std::string& needle) {
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(needle) != std::string::npos;
      });
    };
    // Once, with its topic and size.
    static const std::regex givenUp(
        R"(^publish metrics/process/[^ ]+/\$info failed: .*; given up \((\d+) bytes\)$)");
    int givenUpLines = 0;
    for (const auto& l : lines) {
      std::smatch m;
      if (!std::regex_search(l, m, givenUp)) continue;
      ++givenUpLines;
      EXPECT_GT(std::stoi(m[1]), 100'000) << l;
    }
    EXPECT_EQ(givenUpLines, 1) << r.err;
    EXPECT_LE(count("mqtt: connection lost"), 2) << r.err;
    // With the store every cycle from the first on arrived, one a second;
    // in memory a cycle waits up to 5 s for its acknowledgements, so one
    // that met a drop delays the next.
    const auto cycles = got.distinct(cpu);
    const int64_t spanSeconds = (cycles.back() - firstCycle) / 1000;
    EXPECT_GE(spanSeconds, 8);
    if (withStore) {
      EXPECT_GE(static_cast<int64_t>(cycles.size()), spanSeconds - 1) << r.err;
    }
    for (size_t i = 1; i < cycles.size(); ++i) EXPECT_LE(cycles[i] - cycles[i - 1], 6500) << i;
    // Counted as dropped in the agent's own figures.
    EXPECT_NE(got.lastPayload[dropped].find(R"("value":1,)"), std::string::npos)
        << got.lastPayload[dropped];
  }
}

}  // namespace
}  // namespace kavro::testing
