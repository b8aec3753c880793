// The agent's presence on the broker, on one I/O thread: the connection
// kept up by the connection policy (one attempt at a time over the broker
// list, MQTT 5 falling back to 3.1.1 and 3.1 per broker), the retained
// online/offline status, Home Assistant's side (discovery documents, its
// birth message, the stale sweep), and the drain that sends the backlog.
//
// The thread polls the connection's socket and a waker, and does all the
// protocol work itself; other threads only hand it things (new messages in
// the store, discovery documents, the close) and wake it.
//
// Threads: start, run, waitConnected, close from the owner; wake, keep,
// sweep and the read-only figures from any thread. `done` is called on the
// I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "mqtt/transport.h"
#include "publish/connection_policy.h"
#include "publish/discovery_keeper.h"
#include "publish/mqtt_address.h"
#include "publish/mqtt_connection.h"
#include "publish/mqtt_timing.h"
#include "publish/store_drain.h"
#include "publish/tls_setup.h"

namespace kavro::publish {

class MqttEngine {
 public:
  using State = ConnectionPolicy::State;
  using Clock = std::chrono::steady_clock;

  MqttEngine(const config::Config& cfg, const MqttTiming& timing, BrokerList brokers,
             std::string offlinePayload, store::OfflineStore& store, StoreDrain::Done done);
  ~MqttEngine();
  MqttEngine(const MqttEngine&) = delete;
  MqttEngine& operator=(const MqttEngine&) = delete;

  // Prepares what every attempt needs; nothing connects yet. An error is one
  // the start-up must stop on (the TLS roots); a broker that can never be
  // reached only leaves the engine closed, with one log line.
  std::optional<std::string> start(const config::Config& cfg);
  bool usable() const { return usable_; }
  // Starts the I/O thread; the first attempt follows at once. `reportAfter`:
  // log "initial connect timeout" from the thread when no connection came
  // within the first wait (for an owner that does not wait itself).
  void run(bool reportAfter);
  // True once a connection was established, false after `limit`.
  bool waitConnected(std::chrono::milliseconds limit);
  // Ends the thread. A connection that is up says "offline", gives the
  // messages under way a moment, and ends with a clean DISCONNECT so the
  // broker discards the will.
  void close();

  // New messages were appended to the store.
  void wake();
  // Discovery documents to keep and send (now, when connected).
  void keep(std::span<const wire::RetainedMessage> msgs);
  // The one-time sweep of stale discovery documents.
  void sweep();
  bool discoveryEnabled() const { return discovery_.enabled(); }

  State state() const { return state_.load(); }
  bool everConnected() const { return everConnected_.load(); }
  uint64_t losses() const { return losses_.load(); }
  uint64_t givenUp() const { return givenUp_.load(); }
  // Messages whose time to live ran out before they could be sent.
  uint64_t expired() const { return expired_.load(); }
  // The I/O thread's last turn; the epoch while there is no thread.
  Clock::time_point beat() const { return Clock::time_point(Clock::duration(beat_.load())); }
  // Bytes written and read on all connections so far (benchmarks).
  uint64_t bytesOut() const { return bytesOut_.load(); }
  uint64_t bytesIn() const { return bytesIn_.load(); }

 private:
  struct Control {
    std::string topic;
    std::string payload;
  };
  struct Attempt {
    uint64_t id = 0;
    size_t address = 0;
    mqtt::Version version = mqtt::Version::k311;
  };

  void loop(bool reportAfter);
  void turn(mqtt::Readiness ready, Clock::time_point now);
  void carryOut(const std::vector<ConnectionPolicy::Action>& actions, Clock::time_point now);
  void tryAddress(const ConnectionPolicy::Action& a, Clock::time_point now);
  void open(Clock::time_point now);
  void handle(const mqtt::Event& e, Clock::time_point now);
  void connectionEnded(Clock::time_point now);
  void becameUp(Clock::time_point now);
  void send(Clock::time_point now);
  void announce(const char* status, Clock::time_point now);
  void checkStatus(Clock::time_point now);
  void takeInbox();
  void closeStep(Clock::time_point now);
  Clock::time_point nextWake(Clock::time_point now) const;

  // Set once before the thread starts.
  const std::string statusTopic_;
  const std::string offlinePayload_;
  const MqttTiming timing_;
  const BrokerList brokers_;
  const mqtt::Version maxVersion_;
  std::vector<mqtt::Endpoint> endpoints_;
  mqtt::SessionOptions sessionOptions_;
  mqtt::TlsOptions tls_;
  TlsSetup tlsSetup_;
  bool usable_ = false;
  store::OfflineStore& store_;
  DiscoveryKeeper discovery_;
  mqtt::Waker waker_;

  // The I/O thread's alone.
  ConnectionPolicy policy_;
  StoreDrain drain_;
  std::unique_ptr<MqttConnection> conn_;
  static constexpr Clock::duration kGather = std::chrono::milliseconds(1);
  std::optional<Clock::time_point> gatherUntil_;  // acknowledgements are let pile up until then
  bool fresh_ = false;  // a connection that has not taken its first step
  std::optional<Attempt> attempt_;
  std::optional<mqtt::Event> refusal_;  // the CONNACK that refused the attempt's try
  std::vector<mqtt::Version> known_;    // per address: the version that worked (0: none yet)
  std::set<size_t> toldNoFive_;         // addresses that refused 5, said once
  std::string lastFailure_;             // the last attempt failure said (TLS, 5's reasons)
  uint64_t connection_ = 0;             // the number of the connection that is up, else 0
  std::unordered_map<uint16_t, std::string> controlSent_;  // discovery under way
  std::unordered_map<uint16_t, std::vector<std::string>> subs_;  // subscriptions under way
  std::optional<uint16_t> statusId_;
  std::string statusWord_;  // "online" or "offline"
  std::optional<Clock::time_point> statusDeadline_;
  std::deque<Control> controls_;
  std::vector<std::string> pendingUnsubscribe_;
  enum class Closing { kNo, kAsked, kSettling, kLeaving, kDone } closing_ = Closing::kNo;
  Clock::time_point closeDeadline_{};
  uint64_t closedBytesOut_ = 0, closedBytesIn_ = 0;

  // Handed over by other threads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Control> inbox_;
  std::vector<std::string> unsubscribe_;
  bool closeAsked_ = false;

  std::atomic<State> state_{State::kConnecting};
  std::atomic<bool> everConnected_{false};
  std::atomic<uint64_t> connectionNumber_{0};
  std::atomic<uint64_t> losses_{0};
  std::atomic<uint64_t> givenUp_{0};
  std::atomic<uint64_t> expired_{0};
  std::atomic<uint64_t> bytesOut_{0}, bytesIn_{0};
  std::atomic<Clock::rep> beat_{0};
  std::thread thread_;
};

}  // namespace kavro::publish
