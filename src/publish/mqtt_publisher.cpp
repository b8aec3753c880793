// The MQTT output over Paho C's asynchronous API.
//
// Three pieces: the connection policy (a pure state machine that decides
// every attempt and wait), the client (a thin owner of the library's handle),
// and this publisher, whose worker thread feeds the policy with what the
// client reports and carries out what the policy asks. The library makes no
// attempt of its own, so no attempt of the library's can race one of ours.
//
// Messages go through a backlog (the durable store, or memory) and a drain
// that hands them over while a connection is up; a cycle without the store
// waits up to publishWait for its own messages' acknowledgements.
//
// Threads: the main task calls PublishBatch, PublishDiscovery, Close; the
// worker owns the policy; the library's threads run the listener methods,
// which only log, flip state and queue events for the worker.
#include "publish/mqtt_publisher.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "publish/backoff.h"
#include "publish/connection_policy.h"
#include "publish/discovery_keeper.h"
#include "publish/mqtt_address.h"
#include "publish/mqtt_client.h"
#include "publish/mqtt_timing.h"
#include "publish/tls_setup.h"
#include "publish/store_drain.h"
#include "store/offline_store.h"
#include "wire/encode.h"

namespace kavro::publish {

void prepareClientLibrary() {
  // Both builds' process-wide set-up, before any client of the process.
  (void)pahoApi(false);
  (void)pahoApi(true);
}

namespace {

using Clock = std::chrono::steady_clock;
using Policy = ConnectionPolicy;
constexpr const char* kNoServers = "no servers defined to connect to";
constexpr const char* kPublishTimeout = "mqtt: publish timeout";

// A single outcome to wait for: the online and offline announcements and
// the disconnect. Owned by the publisher, so it outlives the client.
struct Waiter final : MqttClient::Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::string why;
  void reset() {
    std::lock_guard lk(mu);
    done = false;
    why.clear();
  }
  void completed(int, bool success, int, const std::string& error) override {
    {
      std::lock_guard lk(mu);
      done = true;
      ok = success;
      why = error;
    }
    cv.notify_all();
  }
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [this] { return done; });
  }
};

struct Event {
  enum class Kind { kSucceeded, kFailed, kLost, kHaOnline } kind;
  uint64_t attempt = 0;
  int version = 0;
};

class MqttPublisher final : public MetricPublisher, private MqttClient::Listener {
 public:
  MqttPublisher(const config::Config& cfg, const MqttTiming& timing, BrokerList brokers,
                std::string offlinePayload)
      : topicTemplate_(cfg.TopicTemplate),
        statusTopic_(wire::renderStatusTopic(cfg.StatusTopic, cfg.Host)),
        host_(cfg.Host),
        clientId_(cfg.ClientID),
        timing_(timing),
        brokers_(std::move(brokers)),
        addr_(brokers_.primary),
        discovery_(cfg),
        policy_(std::max<size_t>(brokers_.serverURIs.size(), 1),
                {timing.firstRetry, timing.reconnectMin, timing.reconnectMax, timing.jitter},
                backoffSeed(cfg.ClientID)) {
    settings_.willTopic = statusTopic_;
    settings_.willPayload = std::move(offlinePayload);
    if (!cfg.OfflineStoreDir.empty()) {
      const int64_t mb = cfg.OfflineStoreMaxMB > 0 ? cfg.OfflineStoreMaxMB : 64;
      store_ = store::openOfflineStore(cfg.OfflineStoreDir, static_cast<uint64_t>(mb) << 20);
      durable_ = true;
    } else {
      store_ = store::openMemoryStore(kMaxBufferedMessages);
    }
  }

  ~MqttPublisher() override {
    Close();
    client_.reset();  // after this the library calls nothing of ours
    drain_.reset();
  }

  std::optional<std::string> start(const config::Config& cfg) {
    if (addr_.kind == BrokerAddress::Kind::kUnparsable) return giveUp(kNoServers);
    if (addr_.kind == BrokerAddress::Kind::kOk) {
      auto api = pahoApi(brokers_.anyTls);
      if (!api) return giveUp(api.error().message());
      if (brokers_.anyTls) {
        if (auto err = tls_.init(cfg)) return err;
        settings_.tls = tls_.clientSettings();
      }
      const Credentials creds = chooseCredentials(addr_, cfg.Username, cfg.Password);
      settings_.username = creds.user;
      settings_.password = creds.password;
      auto client = MqttClient::create(**api, addr_.serverURI, cfg.ClientID, *this);
      if (!client) return giveUp(client.error().message());
      client_ = std::move(*client);
      drain_ = std::make_unique<StoreDrain>(*store_, *client_,
                                            [this](uint64_t seq) { acked(seq); });
      worker_ = std::thread([this] { run(); });
    }
    // With the durable store the loop starts at once: what it measures is
    // kept until a connection takes it. An unsupported address keeps the
    // first connection "under way" for good.
    if (durable_ && client_) return std::nullopt;
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timing_.initialWait, [this] { return everConnected_; })) {
      initialReported_ = true;
      log::line("mqtt: initial connect timeout");
    }
    return std::nullopt;
  }

  Status PublishMetric(const wire::Metric& m) override {
    return std::move(PublishBatch(std::span(&m, 1)).front());
  }

  std::vector<Status> PublishBatch(std::span<const wire::Metric> metrics) override {
    std::vector<Status> out(metrics.size());
    Policy::State state = state_.load();
    if (state == Policy::State::kClosed) return out;
    std::vector<std::pair<std::string, std::string>> encoded;
    std::vector<size_t> index;
    for (size_t i = 0; i < metrics.size(); ++i) {
      if (auto st = wire::encodeMetric(scratch_, metrics[i], topicTemplate_, host_,
                                       std::chrono::system_clock::now());
          !st) {
        out[i] = std::move(st);
      } else if (!publishableTopic(scratch_.topic)) {
        out[i] = fail("mqtt: invalid topic \"" + scratch_.topic + "\"");
      } else {
        encoded.emplace_back(scratch_.topic, scratch_.payload);
        index.push_back(i);
      }
    }
    std::vector<store::Outgoing> batch;
    batch.reserve(encoded.size());
    for (const auto& [topic, payload] : encoded) batch.push_back({topic, payload});

    // A stored message is not a failure: the drain sends it in its turn.
    if (durable_) {
      store_->append(batch);
      if (drain_) drain_->wake();
      return out;
    }
    std::unique_lock lk(mu_);
    if (!everConnected_) {
      // The first connection starts a clean session: what was measured
      // before it is not kept, and the caller sees the timeout of an outage.
      cv_.wait_for(lk, timing_.publishWait, [this] { return closing_; });
      for (size_t i : index) out[i] = fail(kPublishTimeout);
      return out;
    }
    batchFirst_ = store_->nextSeq();
    batchAcked_.assign(batch.size(), 0);
    batchCount_ = 0;
    lk.unlock();
    store_->append(batch);
    if (drain_) drain_->wake();
    lk.lock();
    cv_.wait_for(lk, timing_.publishWait,
                 [this] { return closing_ || batchCount_ >= batchAcked_.size(); });
    for (size_t k = 0; k < index.size(); ++k) {
      if (!batchAcked_[k]) out[index[k]] = fail(kPublishTimeout);
    }
    batchAcked_.clear();
    return out;
  }

  void PublishDiscovery(std::span<const wire::RetainedMessage> msgs) override {
    if (!client_ || state_.load() == Policy::State::kClosed) return;
    const uint64_t connection =
        state_.load() == Policy::State::kConnected ? connections_.load() : 0;
    discovery_.keep(msgs, connection, sender());
  }

  void ClearStaleDiscovery() override {
    if (!client_ || !discovery_.enabled()) return;
    if (discovery_.sweep(Clock::now(), sender())) (void)client_->unsubscribe(discovery_.ownConfigs());
  }

  void Close() override {
    Policy::State was;
    {
      std::lock_guard lk(mu_);
      if (closing_) return;
      closing_ = true;
      was = state_.exchange(Policy::State::kClosed);
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    const bool up = was == Policy::State::kConnected;
    // While connected, the messages under way get a moment to be
    // acknowledged, so the next start does not send them twice.
    if (drain_) drain_->stop(up ? timing_.offlineWait : std::chrono::milliseconds(0));
    if (!client_ || !up) return;
    announceOffline();
    // A clean DISCONNECT makes the broker discard the will.
    closeWaiter_.reset();
    if (client_->disconnect(static_cast<int>(timing_.closeQuiesce.count()), &closeWaiter_)) {
      closeWaiter_.waitFor(timing_.closeQuiesce + std::chrono::milliseconds(50));
    }
  }

 private:
  std::optional<std::string> giveUp(const std::string& why) {
    state_ = Policy::State::kClosed;
    log::line("mqtt: initial connect failed: " + why);
    return std::nullopt;
  }

  static Status fail(std::string text) { return std::unexpected(Error(std::move(text))); }

  DiscoveryKeeper::Send sender() {
    return [this](const std::string& topic, const std::string& payload) {
      if (auto st = client_->publish(topic, payload, 1, true, nullptr); !st) {
        log::line("mqtt: failed to publish discovery " + topic + ": " + st.error().message());
      }
    };
  }

  // The drain's acknowledgements, on the library's threads.
  void acked(uint64_t seq) {
    std::lock_guard lk(mu_);
    if (seq < batchFirst_ || seq - batchFirst_ >= batchAcked_.size()) return;
    if (std::exchange(batchAcked_[seq - batchFirst_], char{1}) != 0) return;
    if (++batchCount_ >= batchAcked_.size()) cv_.notify_all();
  }

  // --- the listener: the library's threads -------------------------------

  void attemptSucceeded(uint64_t attempt, int version) override {
    {
      std::lock_guard lk(mu_);
      if (!closing_) return post({Event::Kind::kSucceeded, attempt, version});
    }
    // The attempt outlived Close: end it cleanly so the will is discarded.
    (void)client_->disconnect(0, nullptr);
  }
  void attemptFailed(uint64_t attempt, int, const std::string&) override {
    std::lock_guard lk(mu_);
    post({Event::Kind::kFailed, attempt, 0});
  }
  void connectionLost(const std::string& cause) override {
    {
      std::lock_guard lk(mu_);
      if (closing_) return;
      state_ = Policy::State::kReconnecting;
      post({Event::Kind::kLost, 0, 0});
    }
    if (drain_) drain_->disconnected();
    // The library gives no reason for a connection that the peer or the
    // network closed.
    log::line("mqtt: connection lost: " + (cause.empty() ? std::string("connection closed") : cause));
  }
  void messageArrived(std::string_view topic, std::string_view payload, bool retained) override {
    if (!discovery_.arrived(topic, payload, retained)) return;
    std::lock_guard lk(mu_);
    post({Event::Kind::kHaOnline, 0, 0});
  }

  // With mu_ held.
  void post(Event e) {
    events_.push_back(e);
    cv_.notify_all();
  }

  // --- the worker ----------------------------------------------------------

  void run() {
    carryOut(policy_.start(Clock::now()));
    const auto started = Clock::now();
    std::unique_lock lk(mu_);
    while (!closing_) {
      auto wake = Clock::now() + std::chrono::seconds(1);
      if (auto t = policy_.timer()) wake = std::min(wake, *t);
      cv_.wait_until(lk, wake, [this] { return closing_ || !events_.empty(); });
      if (closing_) break;
      std::deque<Event> events;
      events.swap(events_);
      lk.unlock();
      for (const Event& e : events) handle(e);
      const auto now = Clock::now();
      if (auto t = policy_.timer(); t && now >= *t) carryOut(policy_.timerDue(now));
      checkOnline(now);
      if (durable_ && !everConnectedNow() && !initialReported_ &&
          now - started >= timing_.initialWait) {
        initialReported_ = true;
        log::line("mqtt: initial connect timeout");
      }
      lk.lock();
    }
  }

  bool everConnectedNow() {
    std::lock_guard lk(mu_);
    return everConnected_;
  }

  void handle(const Event& e) {
    const auto now = Clock::now();
    switch (e.kind) {
      case Event::Kind::kSucceeded: {
        auto actions = policy_.attemptSucceeded(e.attempt, e.version, now);
        if (policy_.state() == Policy::State::kConnected) {
          connections_ = policy_.connections();
          std::lock_guard lk(mu_);
          everConnected_ = true;
          state_ = Policy::State::kConnected;
        }
        tls_.connected();
        cv_.notify_all();  // New's wait for the first connection
        carryOut(actions);
        if (policy_.state() == Policy::State::kConnected && drain_) drain_->connected();
        break;
      }
      case Event::Kind::kFailed: {
        auto actions = policy_.attemptFailed(e.attempt, now);
        carryOut(actions);
        break;
      }
      case Event::Kind::kLost:
        carryOut(policy_.connectionLost(now));
        break;
      case Event::Kind::kHaOnline:
        carryOut(policy_.haOnline(now));
        break;
    }
  }

  void carryOut(const std::vector<Policy::Action>& actions) {
    for (const auto& a : actions) {
      switch (a.kind) {
        case Policy::Action::Kind::kTry:
          tryAddress(a);
          break;
        case Policy::Action::Kind::kWait:
          // A whole pass over the list failed: say why when it was TLS.
          tls_.diagnose(brokers_, timing_.tlsProbeWait);
          break;
        case Policy::Action::Kind::kAnnounceOnline:
          announceOnline();
          break;
        case Policy::Action::Kind::kSubscribe:
          for (const auto& topic : discovery_.subscriptions(Clock::now())) {
            if (auto st = client_->subscribe(topic, 1); !st) {
              log::line("mqtt: failed to subscribe to " + topic + ": " + st.error().message());
            }
          }
          break;
        case Policy::Action::Kind::kResendDiscovery:
          discovery_.resend(connections_.load(), a.all, sender());
          break;
        case Policy::Action::Kind::kDisconnect:
          (void)client_->disconnect(0, nullptr);
          break;
        case Policy::Action::Kind::kSameIdHint:
          log::line(
              "mqtt: the broker closes the connection right after accepting it; another client "
              "may be using the client id " +
              clientId_ + " (set client_id or host)");
          break;
      }
    }
  }

  void tryAddress(const Policy::Action& a) {
    const std::string& uri = brokers_.serverURIs.empty() ? addr_.serverURI
                                                         : brokers_.serverURIs[a.address];
    settings_.useTls = uri.starts_with("ssl://") || uri.starts_with("wss://");
    if (!client_->connect(uri, a.mqttVersion, a.attempt, settings_)) {
      carryOut(policy_.attemptFailed(a.attempt, Clock::now()));
    }
  }

  void announceOnline() {
    std::string payload;
    if (auto st = wire::statusPayload(payload, "online",
                                      wire::unixMillis(std::chrono::system_clock::now()));
        !st) {
      log::line("mqtt: failed to marshal online payload: " + st.error().message());
      return;
    }
    onlineWaiter_.reset();
    if (auto st = client_->publish(statusTopic_, payload, 1, true, &onlineWaiter_); !st) {
      log::line("mqtt: failed to publish online status: " + st.error().message());
      return;
    }
    onlineDeadline_ = Clock::now() + timing_.onlineWait;
  }

  // The announcement's outcome, once it is known.
  void checkOnline(Clock::time_point now) {
    if (!onlineDeadline_) return;
    std::unique_lock lk(onlineWaiter_.mu);
    if (onlineWaiter_.done) {
      if (!onlineWaiter_.ok) log::line("mqtt: failed to publish online status: " + onlineWaiter_.why);
      onlineDeadline_.reset();
    } else if (now >= *onlineDeadline_) {
      log::line("mqtt: timeout publishing online status");
      onlineDeadline_.reset();
    }
  }

  // A clean stop says so: the broker discards the will at a clean
  // disconnect, and the retained status would otherwise read "online" for good.
  void announceOffline() {
    std::string payload;
    if (!wire::statusPayload(payload, "offline",
                             wire::unixMillis(std::chrono::system_clock::now()))) {
      return;
    }
    Waiter& w = onlineWaiter_;
    w.reset();
    if (auto st = client_->publish(statusTopic_, payload, 1, true, &w); !st) {
      log::line("mqtt: failed to publish offline status: " + st.error().message());
    } else if (!w.waitFor(timing_.offlineWait)) {
      log::line("mqtt: timeout publishing offline status");
    } else if (!w.ok) {
      log::line("mqtt: failed to publish offline status: " + w.why);
    }
  }

  const std::string topicTemplate_;
  const std::string statusTopic_;
  const std::string host_;
  const std::string clientId_;
  const MqttTiming timing_;
  const BrokerList brokers_;
  const BrokerAddress addr_;  // the first usable address of the list
  DiscoveryKeeper discovery_;
  MqttClient::ConnectSettings settings_;  // the worker's, once started
  TlsSetup tls_;

  // The worker's alone.
  Policy policy_;
  std::optional<Clock::time_point> onlineDeadline_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool closing_ = false;
  bool everConnected_ = false;
  bool initialReported_ = false;
  std::atomic<Policy::State> state_{Policy::State::kConnecting};
  std::atomic<uint64_t> connections_{0};
  // The batch waiting for its acknowledgements (memory backlog only).
  uint64_t batchFirst_ = 0;
  std::vector<char> batchAcked_;
  size_t batchCount_ = 0;

  // Main task only.
  wire::Encoded scratch_;

  bool durable_ = false;
  std::unique_ptr<store::OfflineStore> store_;
  // Completions outlive the client: declared before it.
  Waiter onlineWaiter_;
  Waiter closeWaiter_;
  std::unique_ptr<StoreDrain> drain_;
  std::unique_ptr<MqttClient> client_;
  std::thread worker_;
};

}  // namespace

Result<std::unique_ptr<MetricPublisher>> newMqttPublisher(const config::Config& cfg,
                                                          const MqttTiming& timing) {
  // The will carries the creation time and is never refreshed.
  std::string offline;
  if (auto st = wire::statusPayload(offline, "offline",
                                    wire::unixMillis(std::chrono::system_clock::now()));
      !st) {
    return std::unexpected(st.error());
  }
  BrokerList brokers = parseBrokerList(cfg.BrokerURLs());
  const bool tlsSettings = !cfg.TLSCAFile.empty() || !cfg.TLSCertFile.empty() ||
                           !cfg.TLSKeyFile.empty() || cfg.TLSInsecureSkipVerify;
  if (brokers.anyTls) {
    if (auto st = checkTlsFiles(cfg); !st) return std::unexpected(st.error());
    if (cfg.TLSInsecureSkipVerify) {
      log::line(
          "mqtt: warning: tls_insecure_skip_verify is set: any broker certificate and host name "
          "are accepted");
    }
  } else if (tlsSettings && brokers.primary.kind == BrokerAddress::Kind::kOk) {
    log::line("mqtt: tls settings ignored: the broker address is not a TLS address");
  }
  if (!brokers.serverURIs.empty()) {
    for (size_t position : brokers.skipped) {
      log::line(fmt::format("mqtt: broker address {} left out: it cannot be dialled", position));
    }
  }
  auto pub = std::make_unique<MqttPublisher>(cfg, timing, std::move(brokers), std::move(offline));
  if (auto err = pub->start(cfg)) return std::unexpected(Error(*err));
  return pub;
}

Result<std::unique_ptr<MetricPublisher>> newMqttPublisher(const config::Config& cfg) {
  return newMqttPublisher(cfg, MqttTiming{});
}

}  // namespace kavro::publish
