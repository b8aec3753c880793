// One agent's presence on the broker: the connection kept up by the policy,
// the retained online/offline status, and Home Assistant's side (discovery
// resends and its birth message).
//
// A worker thread owns the connection policy: it feeds it what the client
// reports and carries out what it asks (an attempt, the "online" status,
// the subscriptions, the discovery documents). The client's own threads
// only log, flip state and queue events for the worker.
//
// Threads: `start`, `waitConnected`, `close` from the owner; `state`,
// `connection` and `client` from any thread. The owner's hooks run on the
// worker (`connected`) and on the client's threads (`lost`).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config/config.h"
#include "publish/connection_policy.h"
#include "publish/discovery_keeper.h"
#include "publish/mqtt_address.h"
#include "publish/mqtt_client.h"
#include "publish/mqtt_timing.h"
#include "publish/tls_setup.h"

namespace kavro::publish {

// A single outcome to wait for (an announcement, the disconnect). Owned by
// whoever outlives the client.
struct CompletionWaiter final : MqttClient::Completion {
  void reset();
  void completed(int token, bool ok, int code, const std::string& why) override;
  // Whether it completed within `limit`; then `ok` and `why` say how.
  bool waitFor(std::chrono::milliseconds limit);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::string why;
};

class MqttSession final : private MqttClient::Listener {
 public:
  using State = ConnectionPolicy::State;
  struct Hooks {
    std::function<void()> connected;  // after the status and the documents went out
    std::function<void()> lost;
  };

  MqttSession(const config::Config& cfg, const MqttTiming& timing, BrokerList brokers,
              std::string offlinePayload);
  ~MqttSession() override;

  // Creates the client; nothing connects yet. An error here is one the
  // start-up must stop on (the TLS roots); a broker that can never be
  // reached only leaves the session closed, with one log line.
  std::optional<std::string> start(const config::Config& cfg);
  // Starts the worker: the first attempt follows at once. `reportAfter`:
  // log "initial connect timeout" from the worker when no connection came
  // within the first wait (for an owner that does not wait itself).
  void run(Hooks hooks, bool reportAfter);
  // True once a connection was established, false after `limit`.
  bool waitConnected(std::chrono::milliseconds limit);
  // Stops the worker; a connection that is up says "offline" and ends with
  // a clean DISCONNECT, so the broker discards the will. `beforeOffline`
  // runs between the two while still connected.
  void close(const std::function<void(bool connected)>& beforeOffline);

  // The broker acknowledged a measurement on the connection that is up
  // (any thread); what proves a connection to the policy.
  void acknowledged();

  State state() const { return state_.load(); }
  bool everConnected();
  uint64_t connection() const { return connection_.load(); }  // the one that is up, else 0
  uint64_t losses() const { return losses_.load(); }          // established connections lost
  // The worker's last turn; the epoch while there is no worker.
  std::chrono::steady_clock::time_point beat() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(beat_.load()));
  }
  MqttClient* client() { return client_.get(); }
  DiscoveryKeeper& discovery() { return discovery_; }
  DiscoveryKeeper::Send sender();

 private:
  struct Event {
    enum class Kind { kSucceeded, kFailed, kLost, kHaOnline, kAcknowledged } kind;
    uint64_t attempt = 0;
    int version = 0;
  };

  void attemptSucceeded(uint64_t attempt, int version) override;
  void attemptFailed(uint64_t attempt, int code, const std::string& why) override;
  void connectionLost(const std::string& cause) override;
  void messageArrived(std::string_view topic, std::string_view payload, bool retained) override;
  void post(Event e);  // with mu_ held

  void loop(bool reportAfter);
  void handle(const Event& e);
  void carryOut(const std::vector<ConnectionPolicy::Action>& actions);
  void tryAddress(const ConnectionPolicy::Action& a);
  void announceOnline();
  void checkOnline(std::chrono::steady_clock::time_point now);
  void announceOffline();
  std::optional<std::string> giveUp(const std::string& why);

  const std::string statusTopic_;
  const std::string clientId_;
  const MqttTiming timing_;
  const BrokerList brokers_;
  const BrokerAddress addr_;  // the first usable address of the list
  DiscoveryKeeper discovery_;
  MqttClient::ConnectSettings settings_;
  TlsSetup tls_;
  Hooks hooks_;

  // The worker's alone.
  ConnectionPolicy policy_;
  std::optional<std::chrono::steady_clock::time_point> onlineDeadline_;
  std::chrono::steady_clock::time_point settledAt_{};  // no attempt before, after a loss
  std::optional<ConnectionPolicy::Action> deferred_;   // an attempt waiting for it
  uint64_t attemptUnderWay_ = 0;
  std::chrono::steady_clock::time_point attemptDeadline_{};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool closing_ = false;
  bool everConnected_ = false;
  std::atomic<State> state_{State::kConnecting};
  std::atomic<uint64_t> connection_{0};
  std::atomic<uint64_t> losses_{0};
  std::atomic<bool> acknowledged_{false};  // on the connection that is up
  std::atomic<std::chrono::steady_clock::rep> beat_{0};

  // Completions outlive the client: declared before it.
  CompletionWaiter statusWaiter_;
  CompletionWaiter closeWaiter_;
  std::unique_ptr<MqttClient> client_;
  std::thread worker_;
};

}  // namespace kavro::publish
