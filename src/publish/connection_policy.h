// When to connect to the MQTT broker, to which address, and what to do once
// connected: the connection policy without any I/O. Its caller (the adapter
// to the MQTT client library) reports events with the current time and
// carries out the actions it gets back, in their order.
//
// The contract:
// - start() asks for the first attempt: address 0, version 0, attempt 1.
// - At most one attempt is under way at any time; each kTry carries a new
//   attempt id (1, 2, 3 …) and only the outcome of the attempt under way
//   counts. A stale or repeated outcome changes nothing and yields nothing.
// - A pass tries the broker list in order, each address at once after the
//   previous one failed. When the whole pass failed: kWait, and the next
//   pass starts at address 0 at timerDue() on or after the deadline. The
//   wait is Backoff::firstRetry() until a connection was ever established,
//   Backoff::reconnect() after that. The schedule restarts at the loss of a
//   connection that proved itself: one on which the broker acknowledged a
//   measurement (acknowledged()), or that lasted kProven.
// - Until a connection succeeded, kTry carries version 0 (3.1.1, falling
//   back to 3.1 within the attempt); the version of the first success is
//   carried by every later kTry.
// - A success gives kAnnounceOnline, kSubscribe, kResendDiscovery (the
//   documents not yet sent on this connection). A loss (reported while
//   connected; a repeated report is ignored) of a connection that proved
//   itself gives a new pass at once; any other loss counts as a failed pass
//   (kWait, the schedule going on), so a broker that accepts and then drops
//   every connection is not met again every second. Either is preceded by
//   kSameIdHint when the broker keeps closing connections right after
//   accepting them (QuickDropDetector).
// - Home Assistant's "online" while connected gives kResendDiscovery{all}.
// - After closeAsked() nothing is tried or sent any more: an established
//   connection gets kDisconnect at once, an attempt still under way gets it
//   if it succeeds; every other event yields nothing.
// - With no address at all nothing is ever tried.
//
// Pure: no threads, no clock reads, no I/O, no logging. Not thread-safe: the
// adapter serialises its calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "publish/backoff.h"
#include "publish/quick_drop.h"

namespace kavro::publish {

class ConnectionPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  enum class State { kConnecting, kConnected, kReconnecting, kClosed };

  struct Action {
    enum class Kind {
      kTry,   // start a connection attempt to `address` with `mqttVersion`, tagged `attempt`
      kWait,  // no attempt until `until`: call timerDue(now) at or after it
      kAnnounceOnline,   // publish the retained "online" status
      kSubscribe,        // subscribe to what the agent listens to (Home Assistant's status)
      kResendDiscovery,  // hand the discovery documents over again (`all`: every one; else those
                         // not yet sent on this connection)
      kDisconnect,       // end the established connection cleanly (a close, or an attempt that
                         // succeeded after the close)
      kSameIdHint,       // log the hint that another client may use the same client id
    };
    Kind kind;
    size_t address = 0;         // kTry: index into the broker list
    int mqttVersion = 0;        // kTry: 0 = MQTT 3.1.1 falling back to 3.1 within the attempt; else
                                // 3 (3.1) or 4 (3.1.1)
    uint64_t attempt = 0;       // kTry: the id the attempt's outcome must carry (from 1, by 1)
    Clock::time_point until{};  // kWait
    bool all = false;           // kResendDiscovery

    bool operator==(const Action&) const = default;
  };

  // `addresses`: the length of the broker list. `seed` draws the jitter of
  // the waits (backoffSeed()).
  ConnectionPolicy(size_t addresses, const BackoffPlan& plan, uint64_t seed);

  // Events. Each returns the actions to carry out, in order (often none).
  std::vector<Action> start(Clock::time_point now);
  std::vector<Action> attemptSucceeded(uint64_t attempt, int mqttVersion, Clock::time_point now);
  std::vector<Action> attemptFailed(uint64_t attempt, Clock::time_point now);
  std::vector<Action> connectionLost(Clock::time_point now);
  std::vector<Action> closeAsked(Clock::time_point now);
  std::vector<Action> timerDue(Clock::time_point now);
  std::vector<Action> haOnline(Clock::time_point now);
  // The broker acknowledged a measurement on the connection that is up.
  void acknowledged(Clock::time_point now);

  // How long a connection must outlast to prove itself without an
  // acknowledgement (the span of a quick drop).
  static constexpr Clock::duration kProven = std::chrono::seconds(5);

  State state() const { return state_; }
  bool everConnected() const { return everConnected_; }
  bool attemptUnderWay() const { return underWay_; }
  // Connections established so far.
  uint64_t connections() const { return connections_; }
  // Established connections lost so far.
  uint64_t losses() const { return losses_; }
  // The address of the current or last connection or attempt.
  size_t address() const { return address_; }
  // 0 until a connection succeeded, then its version.
  int keptVersion() const { return keptVersion_; }
  // The pending kWait deadline, if any.
  std::optional<Clock::time_point> timer() const { return timer_; }

 private:
  Action tryAddress(size_t address);
  std::vector<Action> passFailed(Clock::time_point now);

  size_t addresses_;
  Backoff backoff_;
  QuickDropDetector quickDrops_;
  State state_ = State::kConnecting;
  bool started_ = false;
  bool everConnected_ = false;
  bool underWay_ = false;
  bool proven_ = false;  // the connection that is up
  Clock::time_point connectedAt_{};
  uint64_t lastAttempt_ = 0;  // the id of the latest kTry
  uint64_t connections_ = 0;
  uint64_t losses_ = 0;
  size_t address_ = 0;
  int keptVersion_ = 0;
  std::optional<Clock::time_point> timer_;
};

}  // namespace kavro::publish
