// The agent's own health, as its watchdog judges it: whether the cycle loop
// and the MQTT worker still make progress, and the one-line state the service
// manager shows (systemctl status). Pure pieces, tested with a fake clock;
// the thread that acts on them is agent/watchdog.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "publish/publisher.h"

namespace kavro::agent {

using SteadyClock = std::chrono::steady_clock;

// When the last cycle started and how long the last finished one took from
// its start to its hand-over to the output. Written by the cycle loop, read
// by the watchdog and the self figures. Thread-safe.
class CycleClock {
 public:
  void started(SteadyClock::time_point t) { start_.store(t.time_since_epoch().count()); }
  void handedOver(SteadyClock::time_point t) {
    const auto s = start_.load();
    if (s != 0) last_.store(t.time_since_epoch().count() - s);
  }
  // Unset before the first cycle.
  std::optional<SteadyClock::time_point> lastStart() const {
    const auto s = start_.load();
    if (s == 0) return std::nullopt;
    return SteadyClock::time_point(SteadyClock::duration(s));
  }
  std::optional<SteadyClock::duration> lastDuration() const {
    const auto d = last_.load();
    if (d < 0) return std::nullopt;
    return SteadyClock::duration(d);
  }

 private:
  std::atomic<SteadyClock::rep> start_{0};
  std::atomic<SteadyClock::rep> last_{-1};
};

// How long a cycle may take to start, and the MQTT worker to show a beat,
// before the agent counts as stuck: three intervals, and at least 60 s.
std::chrono::seconds progressLimit(std::chrono::seconds interval);

// Empty when both show progress at `now`; otherwise why not, for one log
// line ("no cycle started for 75 s"). Before the first cycle the loop's own
// start counts as one. A worker beat at the clock's epoch means there is no
// MQTT worker (dry run, an address that cannot be dialled): nothing to check.
std::optional<std::string> stuckReason(SteadyClock::time_point now,
                                       SteadyClock::time_point loopStart,
                                       std::optional<SteadyClock::time_point> lastCycleStart,
                                       SteadyClock::time_point workerBeat,
                                       std::chrono::seconds interval);

// What the STATUS= line is made of.
struct StatusFacts {
  bool dryRun = false;
  std::string broker;  // the first broker address, without credentials
  bool everConnected = false;
  bool connected = false;
  std::chrono::seconds awayFor{0};  // since the connection was lost
  uint64_t waiting = 0;
  bool store = false;         // the durable store holds what waits
  bool provisioning = false;  // the log shipper's Vector is being provisioned
};

// "publishing to tcp://broker:1883, 0 waiting", "broker away for 35 s, 1,240
// waiting in the store", "connecting to tcp://broker:1883, 12 waiting" or
// "dry run: printing, not publishing", each followed by "; provisioning
// vector" while the log shipper's executable is fetched (the watchdog says
// "stuck: <reason>" itself). Short, and free of credentials.
std::string statusLine(const StatusFacts& f);

// 1240 -> "1,240".
std::string groupThousands(uint64_t n);

// The address shown in the STATUS line: the first of the comma-separated
// list, with any user information taken out (config/redact.h), whether or
// not the address parses.
std::string displayBroker(const std::string& brokerList);

}  // namespace kavro::agent
