#include "publish/connection_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kavro::publish {
namespace {

using namespace std::chrono_literals;
using Action = ConnectionPolicy::Action;
using Kind = Action::Kind;
using State = ConnectionPolicy::State;
using Clock = ConnectionPolicy::Clock;
using std::chrono::milliseconds;

constexpr BackoffPlan kFixed{.jitter = false};
constexpr BackoffPlan kJittered{.jitter = true};

std::string durationText(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

Clock::duration parseDuration(const std::string& s) {
  const size_t unit = s.find_first_not_of("0123456789");
  const long n = std::stol(s.substr(0, unit));
  const std::string u = s.substr(unit);
  if (u == "ms") return milliseconds(n);
  if (u == "s") return std::chrono::seconds(n);
  if (u == "min") return std::chrono::minutes(n);
  if (u == "h") return std::chrono::hours(n);
  ADD_FAILURE() << "bad duration " << s;
  return {};
}

// "try 1 v4 #7", "wait 5s" (from the event's time), "online", "subscribe",
// "discovery", "discovery all", "disconnect", "hint"; joined by ", ".
std::string actionsText(const std::vector<Action>& actions, Clock::time_point now) {
  std::string out;
  for (const Action& a : actions) {
    if (!out.empty()) out += ", ";
    switch (a.kind) {
      case Kind::kTry:
        out += "try " + std::to_string(a.address) + " v" + std::to_string(a.mqttVersion) + " #" +
               std::to_string(a.attempt);
        break;
      case Kind::kWait:
        out += "wait " + durationText(a.until - now);
        break;
      case Kind::kAnnounceOnline:
        out += "online";
        break;
      case Kind::kSubscribe:
        out += "subscribe";
        break;
      case Kind::kResendDiscovery:
        out += a.all ? "discovery all" : "discovery";
        break;
      case Kind::kDisconnect:
        out += "disconnect";
        break;
      case Kind::kSameIdHint:
        out += "hint";
        break;
    }
  }
  return out;
}

// "connected @1", "reconnecting @0 trying", "connecting @0 waiting".
std::string stateText(const ConnectionPolicy& p) {
  static const char* const kNames[] = {"connecting", "connected", "reconnecting", "closed"};
  std::string out = kNames[static_cast<int>(p.state())];
  out += " @" + std::to_string(p.address());
  if (p.attemptUnderWay()) out += " trying";
  if (p.timer()) out += " waiting";
  return out;
}

// One event of a script: an optional clock advance ("+5s", "+250ms",
// "+2min", "+1h") and then one of: start, ok <id> v<version>, fail <id>, lost,
// close, timer, ha, ack.
std::vector<Action> play(ConnectionPolicy& p, const std::string& event, Clock::time_point& now) {
  std::istringstream in(event);
  std::string word;
  in >> word;
  if (word.starts_with('+')) {
    now += parseDuration(word.substr(1));
    in >> word;
  }
  if (word == "start") return p.start(now);
  if (word == "ok") {
    std::string id, version;
    in >> id >> version;
    return p.attemptSucceeded(std::stoull(id), std::stoi(version.substr(1)), now);
  }
  if (word == "fail") {
    std::string id;
    in >> id;
    return p.attemptFailed(std::stoull(id), now);
  }
  if (word == "lost") return p.connectionLost(now);
  if (word == "close") return p.closeAsked(now);
  if (word == "timer") return p.timerDue(now);
  if (word == "ha") return p.haOnline(now);
  if (word == "ack") {
    p.acknowledged(now);
    return {};
  }
  ADD_FAILURE() << "bad event " << event;
  return {};
}

struct PolicyStep {
  PolicyStep(std::string e, std::string a, std::string s = "")
      : event(std::move(e)), actions(std::move(a)), state(std::move(s)) {}
  std::string event;
  std::string actions;  // what the event yields
  std::string state;    // stateText afterwards; not checked when empty
};

struct Scenario {
  std::string name;
  size_t addresses;
  std::vector<PolicyStep> steps;
};

// Fixed waits (no jitter), so every deadline is exact.
const Scenario kScenarios[] = {
    {"first connection: at once, then every 5 s with version 0",
     1,
     {
         {"start", "try 0 v0 #1", "connecting @0 trying"},
         {"fail 1", "wait 5s", "connecting @0 waiting"},
         {"+4999ms timer", "", "connecting @0 waiting"},  // early: the deadline stays
         {"+1ms timer", "try 0 v0 #2", "connecting @0 trying"},
         {"timer", ""},  // no wait pending any more
         {"fail 2", "wait 5s"},
         {"+5s timer", "try 0 v0 #3"},
         {"fail 3", "wait 5s"},  // the first-connection waits do not grow
         {"+1min timer", "try 0 v0 #4"},
         {"ok 4 v4", "online, subscribe, discovery", "connected @0"},
     }},
    {"after a loss: at once, then 1 s, 2 s, 4 s; each connection and loss restarts the schedule",
     1,
     {
         {"start", "try 0 v0 #1"},
         {"ok 1 v4", "online, subscribe, discovery", "connected @0"},
         {"+1h lost", "try 0 v4 #2", "reconnecting @0 trying"},
         {"fail 2", "wait 1s", "reconnecting @0 waiting"},
         {"+1s timer", "try 0 v4 #3"},
         {"fail 3", "wait 2s"},
         {"+2s timer", "try 0 v4 #4"},
         {"fail 4", "wait 4s"},
         {"+4s timer", "try 0 v4 #5"},
         {"ok 5 v4", "online, subscribe, discovery", "connected @0"},
         {"+1h lost", "try 0 v4 #6"},
         {"fail 6", "wait 1s"},
     }},
    {"broker list: one pass in order, then the wait; the accepting address is kept; a loss "
     "starts again at the head",
     3,
     {
         {"start", "try 0 v0 #1"},
         {"fail 1", "try 1 v0 #2", "connecting @1 trying"},
         {"fail 2", "try 2 v0 #3"},
         {"fail 3", "wait 5s", "connecting @2 waiting"},
         {"+5s timer", "try 0 v0 #4"},
         {"fail 4", "try 1 v0 #5"},
         {"ok 5 v3", "online, subscribe, discovery", "connected @1"},
         {"+1h lost", "try 0 v3 #6", "reconnecting @0 trying"},
         {"fail 6", "try 1 v3 #7"},
         {"fail 7", "try 2 v3 #8"},
         {"fail 8", "wait 1s"},
         {"+1s timer", "try 0 v3 #9"},
         {"ok 9 v3", "online, subscribe, discovery", "connected @0"},
     }},
    {"the version of the first success is kept",
     1,
     {
         {"start", "try 0 v0 #1"},
         {"ok 1 v3", "online, subscribe, discovery"},
         {"+1min lost", "try 0 v3 #2"},
         {"ok 2 v4", "online, subscribe, discovery"},  // a library that reports otherwise
         {"+1min lost", "try 0 v3 #3"},
     }},
    {"three connections dropped within 5 s: one hint per run; a long connection ends the run",
     1,
     {
         {"start", "try 0 v0 #1"},
         {"ok 1 v4", "online, subscribe, discovery"},
         {"ack", ""},
         {"+1s lost", "try 0 v4 #2"},
         {"ok 2 v4", "online, subscribe, discovery"},
         {"ack", ""},
         {"+5s lost", "try 0 v4 #3"},
         {"ok 3 v4", "online, subscribe, discovery"},
         {"ack", ""},
         {"+1s lost", "hint, try 0 v4 #4"},
         {"ok 4 v4", "online, subscribe, discovery"},
         {"ack", ""},
         {"+1s lost", "try 0 v4 #5"},  // once per run
         {"ok 5 v4", "online, subscribe, discovery"},
         {"+1min lost", "try 0 v4 #6"},
         {"ok 6 v4", "online, subscribe, discovery"},
         {"ack", ""},
         {"+1s lost", "try 0 v4 #7"},
         {"ok 7 v4", "online, subscribe, discovery"},
         {"ack", ""},
         {"+1s lost", "try 0 v4 #8"},
         {"ok 8 v4", "online, subscribe, discovery"},
         {"ack", ""},
         {"+1s lost", "hint, try 0 v4 #9"},  // a new run
     }},
    {"connections dropped before an acknowledgement: the schedule goes on instead of restarting",
     1,
     {
         {"start", "try 0 v0 #1"},
         {"ok 1 v4", "online, subscribe, discovery"},
         {"+1h lost", "try 0 v4 #2"},  // lasted: proven
         {"ok 2 v4", "online, subscribe, discovery"},
         {"+1s lost", "wait 1s", "reconnecting @0 waiting"},
         {"+1s timer", "try 0 v4 #3"},
         {"ack", ""},  // while no connection is up it proves nothing
         {"ok 3 v4", "online, subscribe, discovery"},
         {"+4999ms lost", "wait 2s"},
         {"+2s timer", "try 0 v4 #4"},
         {"fail 4", "wait 4s"},
         {"+4s timer", "try 0 v4 #5"},
         {"ok 5 v4", "online, subscribe, discovery"},
         {"+5001ms lost", "try 0 v4 #6"},  // lasted: the schedule restarts
         {"fail 6", "wait 1s"},
         {"+1s timer", "try 0 v4 #7"},
         {"ok 7 v4", "online, subscribe, discovery"},
         {"+10ms ack", ""},
         {"+10ms lost", "try 0 v4 #8"},  // acknowledged: proven
         {"fail 8", "wait 1s"},
     }},
    {"close during an attempt that then succeeds: only the disconnect",
     2,
     {
         {"start", "try 0 v0 #1"},
         {"close", "", "closed @0 trying"},
         {"ok 1 v4", "disconnect", "closed @0"},
         {"lost", ""},
         {"ha", ""},
         {"+1h timer", ""},
         {"close", ""},
         {"start", ""},
     }},
    {"close during an attempt that then fails: nothing, not even the next address",
     2,
     {
         {"start", "try 0 v0 #1"},
         {"close", ""},
         {"fail 1", "", "closed @0"},
         {"+1h timer", ""},
     }},
    {"close while waiting: the timer is gone",
     1,
     {
         {"start", "try 0 v0 #1"},
         {"fail 1", "wait 5s"},
         {"+1s close", "", "closed @0"},
         {"+1h timer", ""},
     }},
    {"close while connected: one disconnect",
     1,
     {
         {"start", "try 0 v0 #1"},
         {"ok 1 v4", "online, subscribe, discovery"},
         {"close", "disconnect", "closed @0"},
         {"close", ""},
         {"lost", ""},
     }},
    {"a loss reported twice, then as a failure of the connect that had established it",
     1,
     {
         {"start", "try 0 v0 #1"},
         {"ok 1 v4", "online, subscribe, discovery"},
         {"+1min lost", "try 0 v4 #2"},
         {"lost", "", "reconnecting @0 trying"},
         {"fail 1", "", "reconnecting @0 trying"},
         {"ok 2 v4", "online, subscribe, discovery", "connected @0"},
     }},
    {"stale and repeated outcomes change nothing",
     2,
     {
         {"start", "try 0 v0 #1"},
         {"fail 2", ""},  // not issued yet
         {"ok 0 v4", ""},
         {"fail 1", "try 1 v0 #2"},
         {"fail 1", "", "connecting @1 trying"},
         {"ok 1 v4", "", "connecting @1 trying"},
         {"fail 2", "wait 5s"},
         {"fail 2", "", "connecting @1 waiting"},
         {"ok 2 v4", "", "connecting @1 waiting"},
         {"+5s timer", "try 0 v0 #3"},
         {"ok 3 v4", "online, subscribe, discovery"},
         {"ok 3 v4", ""},
         {"fail 3", "", "connected @0"},
     }},
    {"Home Assistant online: every document while connected, nothing otherwise",
     1,
     {
         {"start", "try 0 v0 #1"},
         {"ha", ""},
         {"ok 1 v4", "online, subscribe, discovery"},
         {"ha", "discovery all"},
         {"ha", "discovery all"},
         {"+1min lost", "try 0 v4 #2"},
         {"ha", ""},
         {"ok 2 v4", "online, subscribe, discovery"},  // sends the rest anyway
     }},
    {"no address: nothing to try",
     0,
     {
         {"start", "", "connecting @0"},
         {"+1h timer", ""},
     }},
};

TEST(ConnectionPolicy, Scenarios) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    ConnectionPolicy p(s.addresses, kFixed, 1);
    Clock::time_point now{};
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const PolicyStep& step = s.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + ": " + step.event);
      EXPECT_EQ(actionsText(play(p, step.event, now), now), step.actions);
      if (!step.state.empty()) {
        EXPECT_EQ(stateText(p), step.state);
      }
    }
  }
}

TEST(ConnectionPolicy, CountsAndFlags) {
  ConnectionPolicy p(1, kFixed, 1);
  Clock::time_point now{};
  EXPECT_FALSE(p.everConnected());
  EXPECT_EQ(p.keptVersion(), 0);
  for (const char* e : {"start", "fail 1", "+5s timer", "ok 2 v4", "+1min lost", "ok 3 v4",
                        "+1min lost", "lost", "fail 4", "+1s timer"}) {
    play(p, e, now);
  }
  EXPECT_TRUE(p.everConnected());
  EXPECT_EQ(p.keptVersion(), 4);
  EXPECT_EQ(p.connections(), 2u);
  EXPECT_EQ(p.losses(), 2u);
}

// Drives `passes` failed passes over one address, from `now`, and returns
// the waits.
std::vector<Clock::duration> failedPassWaits(ConnectionPolicy& p, std::vector<Action> actions,
                                             int passes, Clock::time_point& now) {
  std::vector<Clock::duration> waits;
  while (static_cast<int>(waits.size()) < passes) {
    EXPECT_EQ(actions.size(), 1u);
    if (actions.empty()) break;
    const Action a = actions.back();
    if (a.kind == Kind::kTry) {
      actions = p.attemptFailed(a.attempt, now);
    } else if (a.kind == Kind::kWait) {
      waits.push_back(a.until - now);
      EXPECT_EQ(p.timer(), a.until);
      now = a.until;
      actions = p.timerDue(now);
    } else {
      ADD_FAILURE() << "unexpected action " << static_cast<int>(a.kind);
      break;
    }
  }
  return waits;
}

// Reaches the reconnection schedule: connected once, then lost.
std::vector<Action> connectAndLose(ConnectionPolicy& p, Clock::time_point& now) {
  const auto first = p.start(now);
  p.attemptSucceeded(first.at(0).attempt, 4, now);
  now += 1h;
  return p.connectionLost(now);
}

TEST(ConnectionPolicy, FirstConnectionRetriesJitteredWithinHalfTheWait) {
  Clock::time_point now{};
  ConnectionPolicy p(1, kJittered, 42);
  const auto waits = failedPassWaits(p, p.start(now), 200, now);
  ASSERT_EQ(waits.size(), 200u);
  Clock::duration sum{};
  for (auto w : waits) {
    EXPECT_GE(w, 2500ms);
    EXPECT_LE(w, 7500ms);
    sum += w;
  }
  // Spread out, around the same mean.
  const auto [lo, hi] = std::minmax_element(waits.begin(), waits.end());
  EXPECT_GT(*hi - *lo, 3s);
  const auto mean = sum / waits.size();
  EXPECT_GT(mean, 4500ms);
  EXPECT_LT(mean, 5500ms);

  // Another seed (another agent of the fleet) does not keep the same rhythm.
  Clock::time_point otherNow{};
  ConnectionPolicy other(1, kJittered, 43);
  EXPECT_NE(failedPassWaits(other, other.start(otherNow), 200, otherNow), waits);
}

TEST(ConnectionPolicy, ReconnectionWaitsDoubleUpToTenMinutes) {
  Clock::time_point now{};
  ConnectionPolicy p(1, kFixed, 1);
  const auto waits = failedPassWaits(p, connectAndLose(p, now), 13, now);
  const std::vector<Clock::duration> want = {1s,   2s,   4s,   8s,   16s,  32s, 64s,
                                             128s, 256s, 512s, 600s, 600s, 600s};
  EXPECT_EQ(waits, want);
}

TEST(ConnectionPolicy, ReconnectionWaitsJitteredAroundTheScheduleNeverAboveTheCap) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Clock::time_point now{};
    ConnectionPolicy p(1, kJittered, seed);
    const auto waits = failedPassWaits(p, connectAndLose(p, now), 14, now);
    ASSERT_EQ(waits.size(), 14u);
    // 1, 2 and 4 s within ±20 %: a broker back within seconds is answered soon.
    EXPECT_GE(waits[0], 800ms);
    EXPECT_LE(waits[0], 1200ms);
    EXPECT_GE(waits[1], 1600ms);
    EXPECT_LE(waits[1], 2400ms);
    EXPECT_GE(waits[2], 3200ms);
    EXPECT_LE(waits[2], 4800ms);
    Clock::duration base = 8s;
    for (size_t i = 3; i < waits.size(); ++i, base *= 2) {
      const Clock::duration capped = std::min<Clock::duration>(base, 10min);
      EXPECT_GE(waits[i], capped / 4) << i;
      EXPECT_LE(waits[i], 10min) << i;
    }
    EXPECT_EQ(waits.back(), 10min);  // at the cap the wait is the cap
  }
}

// Random events, including stale reports, early timers and a close, checked
// against what must hold whatever the order: one attempt at a time, ids
// 1, 2, 3 …, the right version, never stuck, nothing but a disconnect after
// the close.
TEST(ConnectionPolicy, HoldsItsPromisesUnderRandomEvents) {
  for (uint64_t seed = 1; seed <= 50; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SeededRandom rng(seed);
    auto pick = [&rng](uint64_t n) { return rng.next() % n; };
    const size_t addresses = 1 + pick(3);
    ConnectionPolicy p(addresses, kJittered, seed);
    Clock::time_point now{};

    uint64_t lastId = 0;
    std::optional<uint64_t> underWay;  // as the adapter sees it
    bool connected = false;
    bool closed = false;
    bool disconnectAllowed = false;
    int firstVersion = 0;
    std::optional<Clock::time_point> deadline;

    auto apply = [&](const std::vector<Action>& actions, const std::string& event) {
      SCOPED_TRACE(event);
      for (const Action& a : actions) {
        if (closed) {
          EXPECT_EQ(a.kind, Kind::kDisconnect);
          EXPECT_TRUE(disconnectAllowed);
          disconnectAllowed = false;
          continue;
        }
        switch (a.kind) {
          case Kind::kTry:
            EXPECT_FALSE(underWay);
            EXPECT_FALSE(connected);
            EXPECT_FALSE(deadline);
            EXPECT_EQ(a.attempt, lastId + 1);
            EXPECT_LT(a.address, addresses);
            EXPECT_EQ(a.mqttVersion, firstVersion);
            lastId = a.attempt;
            underWay = a.attempt;
            break;
          case Kind::kWait:
            EXPECT_FALSE(underWay);
            EXPECT_GT(a.until, now);
            deadline = a.until;
            break;
          case Kind::kDisconnect:
            ADD_FAILURE() << "disconnect before the close";
            break;
          default:
            break;
        }
      }
      EXPECT_EQ(p.attemptUnderWay(), underWay.has_value());
      EXPECT_EQ(p.timer(), deadline);
      EXPECT_FALSE(p.attemptUnderWay() && p.timer());
      // Never stuck: while a connection is wanted, an attempt or a wait is on.
      if (!closed && !connected) {
        EXPECT_TRUE(p.attemptUnderWay() || p.timer());
      }
      EXPECT_EQ(p.state() == State::kConnected, connected);
    };

    apply(p.start(now), "start");
    for (int i = 0; i < 400; ++i) {
      now += milliseconds(pick(3000));
      switch (pick(10)) {
        case 0:
        case 1:
          if (underWay) {
            const uint64_t id = *std::exchange(underWay, std::nullopt);
            const int version = 3 + static_cast<int>(pick(2));
            if (firstVersion == 0) firstVersion = version;
            if (!closed) connected = true;
            apply(p.attemptSucceeded(id, version, now), "success");
            if (closed) {
              EXPECT_FALSE(disconnectAllowed);  // it was used
            }
          }
          break;
        case 2:
        case 3:
          if (underWay) {
            const uint64_t id = *std::exchange(underWay, std::nullopt);
            if (closed) disconnectAllowed = false;
            apply(p.attemptFailed(id, now), "failure");
          }
          break;
        case 4:
          // A stale report: any id but the one under way.
          if (lastId > 1) {
            uint64_t id = 1 + pick(lastId);
            if (underWay && id == *underWay) id = *underWay - 1;
            apply(pick(2) ? p.attemptFailed(id, now) : p.attemptSucceeded(id, 4, now), "stale");
          }
          break;
        case 5: {
          const bool wasConnected = connected;
          connected = false;
          apply(p.connectionLost(now), wasConnected ? "lost" : "lost again");
          break;
        }
        case 6:
          if (deadline && now >= *deadline) deadline.reset();
          apply(p.timerDue(now), "timer");
          break;
        case 7:
          apply(p.haOnline(now), "ha");
          break;
        case 8:
          // Just before or at the deadline.
          if (deadline) now = std::max(now, *deadline - milliseconds(pick(2)));
          if (deadline && now >= *deadline) deadline.reset();
          apply(p.timerDue(now), "timer near the deadline");
          break;
        default:
          if (!closed && pick(8) == 0) {
            closed = true;
            disconnectAllowed = connected;
            const bool hadAttempt = underWay.has_value();
            connected = false;
            deadline.reset();
            apply(p.closeAsked(now), "close");
            EXPECT_FALSE(disconnectAllowed);  // used at once when connected
            disconnectAllowed = hadAttempt;   // a late success may end its connection
          }
          break;
      }
    }
  }
}

}  // namespace
}  // namespace kavro::publish
