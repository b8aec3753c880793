// The built agent against a real mosquitto: the status lifecycle as the
// broker sees it when the process is killed or stopped cleanly, and what a
// broker outage costs in measurements and in shutdown time.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/mosquitto_fixture.h"
#include "support/subprocess.h"

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<Subprocess> startAgent(const Mosquitto& broker, const std::string& host,
                                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{KAVRO_BINARY,       "-config",   "",   "-broker",
                                broker.url(),       "-host",     host, "-client-id",
                                "kavro-it-" + host, "-interval", "1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<Subprocess>(argv,
                                      std::vector<std::string>{"KAVRO_HOST", "KAVRO_BROKER_URL"});
}

TEST(MqttAgent, KillLeavesTheOfflineWillStampedAtStart) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  Subscriber sub(broker, "#");
  ASSERT_TRUE(sub.connected());

  const int64_t started = nowMs();
  auto agent = startAgent(broker, "it-kill");
  auto online = sub.nextOn("status/it-kill", 10s);
  ASSERT_TRUE(online) << agent->errSoFar();
  const int64_t onlineTs = statusTs(online->payload, "online");
  ASSERT_GT(onlineTs, 0) << online->payload;

  // One cycle reaches the broker under the default template.
  auto cpu = sub.nextOn("metrics/it-kill/cpu/usage", 10s);
  ASSERT_TRUE(cpu) << agent->errSoFar();
  EXPECT_TRUE(std::regex_match(
      cpu->payload,
      std::regex(R"(\{"value":[-0-9.e+]+,"ts":\d{13},"unit":"pct","source":"\w+"\})")))
      << cpu->payload;

  agent->signal(SIGKILL);
  agent->wait(5s);
  auto will = sub.nextOn("status/it-kill", 10s);
  ASSERT_TRUE(will);
  const int64_t willTs = statusTs(will->payload, "offline");
  EXPECT_GE(willTs, started) << will->payload;
  EXPECT_LE(willTs, onlineTs) << "stamped when the publisher was created";

  Subscriber late(broker, "status/it-kill");
  auto kept = late.next(5s);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->retained);
  EXPECT_EQ(kept->payload, will->payload);
  // The library's trace stays off even when its variable asks for it.
  EXPECT_EQ(agent->outSoFar(), "");
}

TEST(MqttAgent, InterruptLeavesOfflineRetainedStampedAtTheStopAndNoWill) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  Subscriber sub(broker, "status/#");
  ASSERT_TRUE(sub.connected());

  auto agent = startAgent(broker, "it-int");
  auto online = sub.nextOn("status/it-int", 10s);
  ASSERT_TRUE(online) << agent->errSoFar();
  const int64_t stopping = nowMs();
  agent->signal(SIGINT);
  auto r = agent->wait(10s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;

  auto offline = sub.next(5s);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->topic, "status/it-int");
  const int64_t offlineTs = statusTs(offline->payload, "offline");
  EXPECT_GE(offlineTs, stopping) << offline->payload;
  EXPECT_GT(offlineTs, statusTs(online->payload, "online"));

  ASSERT_TRUE(publishOnce(broker, "status/zz-sentinel", "x"));
  auto next = sub.next(5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->topic, "status/zz-sentinel") << "no offline will: " << next->payload;

  Subscriber late(broker, "status/it-int");
  auto kept = late.next(5s);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->retained);
  EXPECT_EQ(kept->payload, offline->payload);
  for (const auto& line : logMessages(r.err)) {
    EXPECT_FALSE(line.starts_with("mqtt:")) << line;
  }
}

// Everything `sub` receives within `window`, or until `done` says so.
std::vector<Received> gather(Subscriber& sub, std::chrono::milliseconds window,
                             const std::function<bool(const std::vector<Received>&)>& done) {
  std::vector<Received> got;
  const auto end = Clock::now() + window;
  for (int i = 0; i < 100'000 && Clock::now() < end; ++i) {
    if (auto m = sub.next(100ms)) got.push_back(std::move(*m));
    if (done(got)) break;
  }
  return got;
}

bool isValue(const Received& m) {
  return m.topic.starts_with("metrics/") && !m.topic.ends_with("/$info");
}

TEST(MqttAgent, HomeAssistantDiscoveryFollowsTopicsProcessesAndTheStatus) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  Subscriber sub(broker, "#");
  ASSERT_TRUE(sub.connected());

  // A watched child under a name no other process has.
  TempDir dir;
  const std::string name = "kvha" + std::to_string(getpid() % 100000);
  const std::string exe = dir.path() + "/" + name;
  ASSERT_EQ(std::system(("cp /bin/sleep " + exe).c_str()), 0);
  auto child = std::make_unique<Subprocess>(std::vector<std::string>{exe, "120"});
  const std::string childDevice = name + "_" + std::to_string(child->pid());

  auto agent = startAgent(broker, "it-ha",
                          {"-ha-discovery", "-enable-process", "-process-names", "^" + name + "$"});
  const std::string childCpu = "metrics/process/it-ha/" + childDevice + "/cpu_percent";
  auto got = gather(sub, 20s, [&](const auto& ms) {
    return std::any_of(ms.begin(), ms.end(),
                       [&](const Received& m) { return m.topic == childCpu; }) &&
           std::any_of(ms.begin(), ms.end(), [](const Received& m) {
             return m.topic == "metrics/it-ha/system/processes";
           });
  });
  ASSERT_TRUE(std::any_of(got.begin(), got.end(), [&](auto& m) { return m.topic == childCpu; }))
      << agent->errSoFar();

  // Every value's topic was announced before its first value.
  std::map<std::string, std::string> configOf;  // state topic -> config topic
  std::set<std::string> uniqueIds;
  int configs = 0;
  for (const auto& m : got) {
    if (m.topic.starts_with("homeassistant/")) {
      ASSERT_TRUE(m.topic.starts_with("homeassistant/sensor/it-ha/") &&
                  m.topic.ends_with("/config"))
          << m.topic;
      auto doc = nlohmann::json::parse(m.payload);
      configOf.emplace(doc.at("state_topic").get<std::string>(), m.topic);
      uniqueIds.insert(doc.at("unique_id").get<std::string>());
      EXPECT_EQ(doc.at("availability").at(0).at("topic"), "status/it-ha");
      // A process's sensors show its "$info" record as attributes.
      if (doc.at("state_topic").get<std::string>().starts_with("metrics/process/")) {
        EXPECT_EQ(doc.value("json_attributes_topic", ""),
                  "metrics/process/it-ha/" + childDevice + "/$info");
      } else {
        EXPECT_FALSE(doc.contains("json_attributes_topic")) << m.payload;
      }
      ++configs;
    } else if (isValue(m)) {
      EXPECT_TRUE(configOf.contains(m.topic)) << "value before its config: " << m.topic;
    }
  }
  EXPECT_EQ(uniqueIds.size(), configOf.size());
  EXPECT_EQ(static_cast<size_t>(configs), configOf.size()) << "each config sent once";

  // Retained: a newcomer gets one config per metric topic.
  {
    Subscriber late(broker, "homeassistant/#");
    ASSERT_TRUE(late.connected());
    auto kept = gather(late, 3s, [&](const auto& ms) { return ms.size() >= configOf.size(); });
    std::set<std::string> keptTopics;
    for (const auto& m : kept) {
      EXPECT_TRUE(m.retained) << m.topic;
      keptTopics.insert(m.topic);
    }
    EXPECT_EQ(keptTopics.size(), configOf.size());
  }

  // Home Assistant restarts: everything is announced again.
  ASSERT_TRUE(publishOnce(broker, "homeassistant/status", "online"));
  std::set<std::string> again;
  gather(sub, 10s, [&](const auto& ms) {
    again.clear();
    for (const auto& m : ms) {
      if (m.topic.starts_with("homeassistant/sensor/")) again.insert(m.topic);
    }
    return again.size() >= configOf.size();
  });
  EXPECT_EQ(again.size(), configOf.size());

  // The process's "$info" record is kept retained for Home Assistant.
  const std::string childInfo = "metrics/process/it-ha/" + childDevice + "/$info";
  {
    Subscriber late(broker, childInfo);
    ASSERT_TRUE(late.connected());
    auto kept = late.next(5s);
    ASSERT_TRUE(kept) << "no retained $info record";
    EXPECT_TRUE(kept->retained);
    EXPECT_NE(kept->payload.find("\"pid\":" + std::to_string(child->pid())), std::string::npos)
        << kept->payload;
  }
  // The child exits: its documents are removed, the host's stay. A figure
  // the child gets only from a later cycle on is announced then, so the
  // documents seen so far are the least that must go, and anything of the
  // child's may.
  child->signal(SIGKILL);
  child->wait(5s);
  std::set<std::string> childConfigs;
  for (const auto& [state, config] : configOf) {
    if (state.starts_with("metrics/process/it-ha/" + childDevice + "/"))
      childConfigs.insert(config);
  }
  ASSERT_FALSE(childConfigs.empty());
  childConfigs.insert(childInfo);  // the record goes too
  const std::string childConfigPrefix = "homeassistant/sensor/it-ha/process_" + childDevice + "_";
  std::set<std::string> cleared;
  auto clearedAll = [&] {
    return std::includes(cleared.begin(), cleared.end(), childConfigs.begin(), childConfigs.end());
  };
  gather(sub, 10s, [&](const auto& ms) {
    cleared.clear();
    for (const auto& m : ms) {
      if (m.payload.empty()) {
        EXPECT_TRUE(m.topic == childInfo ||
                    (m.topic.starts_with(childConfigPrefix) && m.topic.ends_with("/config")))
            << "not the child's: " << m.topic;
        cleared.insert(m.topic);
      }
    }
    return clearedAll();
  });
  EXPECT_TRUE(clearedAll()) << cleared.size() << " of the child's documents removed";

  // A hard kill: the availability source goes offline through the will.
  agent->signal(SIGKILL);
  agent->wait(5s);
  auto will = sub.nextOn("status/it-ha", 10s);
  ASSERT_TRUE(will);
  EXPECT_GT(statusTs(will->payload, "offline"), 0) << will->payload;
}

TEST(MqttAgent, WithoutTheOptionNothingUnderTheDiscoveryPrefix) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  Subscriber sub(broker, "#");
  ASSERT_TRUE(sub.connected());
  auto agent = startAgent(broker, "it-noha");
  auto got = gather(sub, 10s, [](const auto& ms) {
    return std::count_if(ms.begin(), ms.end(), [](const Received& m) {
             return m.topic == "metrics/it-noha/cpu/usage";
           }) >= 2;
  });
  agent->signal(SIGINT);
  agent->wait(10s);
  ASSERT_TRUE(std::any_of(got.begin(), got.end(), isValue)) << agent->errSoFar();
  for (const auto& m : got) EXPECT_FALSE(m.topic.starts_with("homeassistant")) << m.topic;
}

std::string mapsOf(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str();
}

// A plain broker needs no TLS: after a few cycles (the GPU probe, the process
// scan and the address parsing done) the agent maps neither libcurl nor the
// TLS and authentication libraries that come with it, nor OpenSSL, nor any
// MQTT client library (the engine is its own), and it reports its own memory
// once when asked.
TEST(MqttAgent, PlainBrokerMapsNoHttpOrTlsHelpersAndReportsItsMemory) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  Subscriber sub(broker, "#");
  ASSERT_TRUE(sub.connected());
  auto agent = startAgent(broker, "it-lean",
                          {"-enable-process", "-process-names", "^mosquitto$", "-self-report", "2"});
  auto got = gather(sub, 15s, [](const auto& ms) {
    return std::count_if(ms.begin(), ms.end(), [](const Received& m) {
             return m.topic == "metrics/it-lean/cpu/usage";
           }) >= 3;
  });
  ASSERT_TRUE(agent->waitForErr("agent: memory after", 20s)) << agent->errSoFar();
  const std::string maps = mapsOf(agent->pid());
  agent->signal(SIGINT);
  agent->wait(10s);
  ASSERT_TRUE(std::any_of(got.begin(), got.end(), isValue)) << agent->errSoFar();
  for (const char* lib : {"libcurl", "libgnutls", "libp11-kit", "libffi", "librtmp", "libldap",
                          "libcrypto.so", "libssl.so", "libpaho", "libmosquitto"}) {
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  }
  std::smatch m;
  const std::string err = agent->errSoFar();
  ASSERT_TRUE(std::regex_search(
      err, m,
      std::regex(R"(agent: memory after (\d+) s: private bytes (\d+) kB, working set (\d+) kB, )"
                 R"(peak working set (\d+) kB)")))
      << err;
  EXPECT_GE(std::stoll(m[1]), 2);
  EXPECT_GT(std::stoll(m[2]), 0);
  EXPECT_LE(std::stoll(m[2]), std::stoll(m[3]));
  EXPECT_LE(std::stoll(m[3]), std::stoll(m[4]));
  EXPECT_EQ(err.find("agent: memory after", err.find("agent: memory after") + 1), std::string::npos)
      << "reported once";
}

// How many times a library whose file name starts with `name` is mapped
// from the start of its file: once per copy in the process.
int copiesMapped(const std::string& maps, const std::string& name) {
  std::istringstream lines(maps);
  std::string line;
  int copies = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode >> path;
    if (offset == "00000000" && path.substr(path.rfind('/') + 1).starts_with(name)) ++copies;
  }
  return copies;
}

// A TLS broker: the agent's own start-up check of the CA file loads OpenSSL
// first, then the connection needs it too; both use the one copy, no MQTT
// client library is mapped, and the metrics arrive.
TEST(MqttAgent, TlsBrokerMapsOneOpenSslAndNoMqttLibrary) {
  Mosquitto broker({.tls = true, .tlsHostName = "localhost"});
  ASSERT_TRUE(broker.start()) << broker.error();
  Subscriber sub(broker, "#");
  ASSERT_TRUE(sub.connected());
  auto agent = std::make_unique<Subprocess>(
      std::vector<std::string>{KAVRO_BINARY, "-config", "", "-broker",
                               "ssl://localhost:" + std::to_string(broker.tlsPort()),
                               "-tls-ca-file", broker.caFile(), "-host", "it-tls", "-client-id",
                               "kavro-it-tls", "-interval", "1"},
      std::vector<std::string>{"KAVRO_HOST", "KAVRO_BROKER_URL", "SSL_CERT_FILE"});
  auto got = gather(sub, 15s, [](const auto& ms) {
    return std::count_if(ms.begin(), ms.end(), [](const Received& m) {
             return m.topic == "metrics/it-tls/cpu/usage";
           }) >= 2;
  });
  const std::string maps = mapsOf(agent->pid());
  agent->signal(SIGINT);
  agent->wait(10s);
  ASSERT_TRUE(std::any_of(got.begin(), got.end(), isValue)) << agent->errSoFar();
  EXPECT_EQ(copiesMapped(maps, "libpaho"), 0) << maps;
  EXPECT_EQ(copiesMapped(maps, "libcrypto.so."), 1) << maps;
  EXPECT_EQ(copiesMapped(maps, "libssl.so."), 1) << maps;
}

int64_t payloadTs(const std::string& payload) {
  static const std::regex ts(R"("ts":(\d+))");
  std::smatch m;
  return std::regex_search(payload, m, ts) ? std::stoll(m[1]) : -1;
}

TEST(MqttAgent, BrokerOutageCostsNoCycle) {
  Mosquitto broker({.persistence = true});
  ASSERT_TRUE(broker.start()) << broker.error();
  // A session kept by the broker across its restart, so nothing is missed.
  Subscriber sub(broker, "metrics/it-outage/#", "kavro-it-outage-" + std::to_string(::getpid()));
  ASSERT_TRUE(sub.connected());
  std::this_thread::sleep_for(1500ms);  // the broker's autosave keeps the session

  std::map<std::string, std::vector<int64_t>> seen;  // topic -> distinct ts
  auto take = [&](std::chrono::milliseconds wait) {
    auto m = sub.next(wait);
    if (!m) return false;
    auto& v = seen[m->topic];
    const int64_t ts = payloadTs(m->payload);
    if (std::find(v.begin(), v.end(), ts) == v.end()) v.push_back(ts);  // resent copies
    return true;
  };
  const std::string cpu = "metrics/it-outage/cpu/usage";

  auto agent = startAgent(broker, "it-outage");
  // Bounded by time, not by messages: a whole cycle may come before cpu/usage.
  const auto firstBy = std::chrono::steady_clock::now() + 20s;
  while (seen[cpu].empty() && std::chrono::steady_clock::now() < firstBy) take(500ms);
  ASSERT_FALSE(seen[cpu].empty()) << agent->errSoFar();
  std::this_thread::sleep_for(2s);
  const int64_t down = nowMs();
  broker.stop();
  ASSERT_TRUE(agent->waitForErr("mqtt: connection lost", 5s)) << agent->errSoFar();
  std::this_thread::sleep_for(20s - std::chrono::milliseconds(nowMs() - down));
  const int64_t up = nowMs();
  ASSERT_TRUE(broker.start()) << broker.error();

  // Read until cycles measured well after the outage arrive (the agent's
  // reconnection waits grow to 16 s on average, 28 s at most, during a 20 s
  // outage), then stop it.
  const auto deadline = Clock::now() + 45s;
  while (Clock::now() < deadline && (seen[cpu].empty() || seen[cpu].back() < up + 3000)) {
    take(500ms);
  }
  const int64_t stopped = nowMs();
  agent->signal(SIGINT);
  auto r = agent->wait(15s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  while (take(2s)) {
  }

  // Every cycle is whole: each metric once per cycle, stamped with its cycle.
  // A cycle that ran into the interrupt may lack what a provider gave up.
  for (auto& [topic, ts] : seen) {
    std::erase_if(ts, [&](int64_t t) { return t > stopped - 1000; });
    std::sort(ts.begin(), ts.end());
  }
  const auto cycles = seen[cpu];
  ASSERT_GE(cycles.size(), 6u);
  EXPECT_GE(seen.size(), 25u);
  for (const auto& [topic, ts] : seen) {
    ASSERT_EQ(ts.size(), cycles.size()) << topic << ": " << ::testing::PrintToString(ts);
    for (size_t i = 0; i < ts.size(); ++i) EXPECT_LT(std::abs(ts[i] - cycles[i]), 900) << topic;
  }
  // No stretch without a measured cycle, and the outage's cycles arrived.
  for (size_t i = 1; i < cycles.size(); ++i) {
    EXPECT_LE(cycles[i] - cycles[i - 1], 7000) << "gap before cycle " << i;
  }
  const auto during = std::count_if(cycles.begin(), cycles.end(),
                                    [&](int64_t ts) { return ts > down + 500 && ts < up; });
  EXPECT_GE(during, 3) << "cycles measured while the broker was away";
  EXPECT_GT(cycles.back(), up);
}

// The waits between attempts are drawn at random, but the first ones stay
// close to 1, 2 and 4 s: a broker back after 3 s is answered within 5 s
// whatever the draws. The answer is the agent's connection attempt as the
// broker accepts it; the client library then sends its CONNECT on a tick of
// its own (up to a second later), as it always did.
TEST(MqttAgent, ShortBrokerRestartAnsweredWithinFiveSeconds) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  Subscriber sub(broker, "status/it-restart");
  ASSERT_TRUE(sub.connected());
  auto agent = startAgent(broker, "it-restart", {"-disable-local", "-interval", "30"});
  ASSERT_TRUE(sub.nextOn("status/it-restart", 15s)) << agent->errSoFar();

  const int64_t down = nowMs();
  broker.kill();
  ASSERT_TRUE(agent->waitForErr("mqtt: connection lost", 5s)) << agent->errSoFar();
  std::this_thread::sleep_for(3s - std::chrono::milliseconds(nowMs() - down));
  ASSERT_TRUE(broker.start()) << broker.error();
  const int64_t up = nowMs();  // accepting connections again

  // When each connection first shows in the broker's log, until the agent's
  // is established; the fixture's own probe of the port is among them.
  static const std::regex accepted(R"(New connection from (\S+) on port)");
  std::map<std::string, int64_t> seen;
  std::string agentAddr;
  for (auto until = Clock::now() + 20s; agentAddr.empty() && Clock::now() < until;) {
    const std::string log = broker.log();
    for (std::sregex_iterator it(log.begin(), log.end(), accepted), end; it != end; ++it) {
      seen.try_emplace((*it)[1].str(), nowMs());
    }
    for (const auto& [addr, at] : seen) {
      if (log.find("New client connected from " + addr + " as kavro-it-it-restart") !=
          std::string::npos) {
        agentAddr = addr;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(agentAddr.empty()) << broker.log() << agent->errSoFar();
  EXPECT_LE(seen[agentAddr] - up, 5000) << "answered " << seen[agentAddr] - up << " ms after";

  // The broker kept nothing: what it holds now is the new announcement.
  Subscriber after(broker, "status/it-restart");
  auto online = after.nextOn("status/it-restart", 10s);
  ASSERT_TRUE(online) << agent->errSoFar();
  EXPECT_GT(statusTs(online->payload, "online"), up) << online->payload;
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(10s).exitCode, 0);
}

TEST(MqttAgent, InterruptDuringAnOutageEndsWithinSixSeconds) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  Subscriber sub(broker, "metrics/#");
  ASSERT_TRUE(sub.connected());
  auto agent = startAgent(broker, "it-int-down");
  ASSERT_TRUE(sub.nextOn("metrics/it-int-down/", 15s)) << agent->errSoFar();

  broker.stop();
  ASSERT_TRUE(agent->waitForErr("mqtt: connection lost", 5s)) << agent->errSoFar();
  std::this_thread::sleep_for(1500ms);  // a cycle is now awaiting its acknowledgements
  const auto start = Clock::now();
  agent->signal(SIGINT);
  auto r = agent->wait(60s);
  const auto took = Clock::now() - start;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_LT(took, 6500ms);
}

}  // namespace
}  // namespace kavro::testing
