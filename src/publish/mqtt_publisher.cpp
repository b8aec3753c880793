// The MQTT output over Eclipse Paho (C++ wrapper over the C client).
//
// The connection policy lives here, not in the library: Paho's own automatic
// reconnect adds jitter, checks only every few seconds and starts retrying by
// itself after a failed first connect, so it is switched off and one worker
// thread makes every attempt on our schedule. Paho's is_connected() is false
// while an attempt is under way, so the connection state is tracked here too.
//
// Threads: the main task calls PublishMetric, PublishBatch and Close; the worker thread
// makes attempts and announces "online"; Paho's own threads run the
// connection-lost handler and the token listeners, which only flip state and
// wake the worker (a token wait there would stall Paho's receive thread).
// Token methods are never called while mu_ is held: Paho calls listeners
// while finishing a token, and the two locks must not be taken in both orders.
// Discovery documents are kept under discoveryMu_, which is held while they
// are handed to the client (so a removal cannot be overtaken by an older
// copy) and never while mu_ is held. Home Assistant's "online" arrives on
// Paho's receive thread, which only sets a flag and wakes the worker.
#include "publish/mqtt_publisher.h"

#include <MQTTAsync.h>
#include <fmt/format.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/test_seam.h"
#include "platform/owner_file.h"
#include "platform/root_store.h"
#include "publish/backoff.h"
#include "publish/mqtt_address.h"
#include "publish/mqtt_timing.h"
#include "publish/mqtt_tls.h"
#include "publish/quick_drop.h"
#include "wire/discovery.h"
#include "publish/store_drain.h"
#include "store/offline_store.h"
#include "wire/encode.h"

namespace kavro::publish {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kKeepAlive{30};
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr const char* kNoServers = "no servers defined to connect to";
constexpr const char* kPublishTimeout = "mqtt: publish timeout";

// Connecting and reconnecting count as connected; see PublishMetric.
enum class ConnState { kConnecting, kConnected, kReconnecting, kDisconnected };

// The error a finished token carries, in the client's own words.
// Only for a completed token: the wait returns at once and throws its error.
std::optional<std::string> tokenError(mqtt::token& tok) {
  try {
    tok.wait();
  } catch (const mqtt::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace

// Paho's trace goes to stdout when MQTT_C_CLIENT_TRACE is set when the first
// client is created; the agent's only output is its own log. The library's
// global set-up re-creates its locks, so it must run before any client of
// the process exists: a client already running (another publisher, a
// subscriber) would be left on locks that are no longer the library's.
void prepareClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("MQTT_C_CLIENT_TRACE") != nullptr) {
#ifdef _WIN32
      ::_putenv_s("MQTT_C_CLIENT_TRACE", "");
#else
      ::unsetenv("MQTT_C_CLIENT_TRACE");
#endif
    }
    MQTTAsync_setTraceCallback(nullptr);
    // OpenSSL 3 initialises itself when a TLS connection first needs it; left
    // to the client library, it is set up in every process, TLS or not.
    MQTTAsync_init_options init = MQTTAsync_init_options_initializer;
    init.do_openssl_init = 0;
    MQTTAsync_global_init(&init);
  });
}

namespace {

// A broker drops the connection of a client that publishes to an empty
// topic or one with wildcards; the message would then be sent again after
// every reconnection, so it is refused here instead.
bool publishableTopic(std::string_view topic) {
  return !topic.empty() &&
         topic.find_first_of(std::string_view("+#\0", 3)) == std::string_view::npos;
}

std::string haStatusTopic(std::string prefix) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  return prefix + "/status";
}

// The agent's own node under the discovery prefix: every configuration it
// may have left retained there, and nothing of another node.
std::string ownConfigsFilter(const config::Config& cfg) {
  std::string prefix = cfg.HADiscoveryPrefix;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  return prefix + "/sensor/" + wire::discoveryId(cfg.Host) + "/+/config";
}

// How long the retained configurations of the first connection may take to
// arrive before the agent decides which of them are stale.
constexpr auto kStaleSweepWindow = std::chrono::seconds(2);

// The longest the worker waits without a turn of its loop, so that its beat
// shows it alive to the watchdog also while nothing happens.
constexpr auto kWorkerBeatEvery = std::chrono::seconds(2);

// The figures behind health(), bumped where the events happen; atomics, as
// they are bumped on Paho's threads and read by the watchdog. Without the
// durable store, what waits is what the client holds: metric messages handed
// over and not yet finished (acknowledged, or failed for good). Retained
// messages (status, discovery) are not counted: they are few and resent on
// every connection anyway.
struct Health {
  std::atomic<uint64_t> waiting{0};
  std::atomic<uint64_t> waitingBytes{0};
  std::atomic<uint64_t> bufferDropped{0};
  std::atomic<uint64_t> reconnects{0};
  std::atomic<uint64_t> failures{0};
  std::atomic<bool> up{false};
  std::atomic<Clock::rep> workerBeat{0};  // Clock ticks; 0: no worker

  // A metric message the client now holds. A client that already holds its
  // limit while disconnected deletes its oldest to make room (it is created
  // with delete-oldest), and says nothing of it: that one is counted dropped
  // and no longer waiting.
  void handedOver(uint64_t bytes, bool connected) {
    if (!connected && waiting.load() >= static_cast<uint64_t>(kMaxBufferedMessages)) {
      bufferDropped.fetch_add(1);
      return;  // one in, one out: the waiting figures stay
    }
    waiting.fetch_add(1);
    waitingBytes.fetch_add(bytes);
  }
  void finished(uint64_t bytes) {
    decrement(waiting, 1);
    decrement(waitingBytes, bytes);
  }
  void gaveUp(uint64_t bytes) {
    finished(bytes);
    failed();
  }
  void failed(uint64_t n = 1) { failures.fetch_add(n); }
  void beat() { workerBeat.store(Clock::now().time_since_epoch().count()); }

  PublisherHealth snapshot(int bufferLimit) const {
    PublisherHealth h;
    h.waitingMessages = std::min<uint64_t>(waiting.load(), static_cast<uint64_t>(bufferLimit));
    h.waitingBytes = waitingBytes.load();
    h.droppedMessages = bufferDropped.load();
    h.reconnects = reconnects.load();
    h.publishFailures = failures.load();
    h.connected = up.load();
    if (const Clock::rep t = workerBeat.load(); t != 0) {
      h.workerBeat = Clock::time_point(Clock::duration(t));
    }
    return h;
  }

  // Saturating: a message the client deleted at its limit may still report
  // a failure, and must not wrap the figure.
  static void decrement(std::atomic<uint64_t>& v, uint64_t by) {
    uint64_t cur = v.load();
    while (!v.compare_exchange_weak(cur, cur > by ? cur - by : 0)) {
    }
  }
};

uint64_t messageBytes(const mqtt::message& m) {
  return m.get_topic().size() + m.get_payload().size();
}

class MqttPublisher final : public MetricPublisher, private mqtt::iaction_listener {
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
        offlinePayload_(std::move(offlinePayload)),
        haStatusTopic_(cfg.HADiscovery ? haStatusTopic(cfg.HADiscoveryPrefix) : ""),
        ownConfigs_(cfg.HADiscovery ? ownConfigsFilter(cfg) : "") {
    if (!cfg.OfflineStoreDir.empty()) {
      const int64_t mb = cfg.OfflineStoreMaxMB > 0 ? cfg.OfflineStoreMaxMB : 64;
      store_ = store::openOfflineStore(cfg.OfflineStoreDir, static_cast<uint64_t>(mb) << 20);
    }
  }

  ~MqttPublisher() override {
    Close();
    client_.reset();  // before the listeners (this, the drain) go away
    drain_.reset();
    if (!rootsFile_.empty()) {
      std::error_code ec;
      std::filesystem::remove(rootsFile_, ec);
    }
  }

  // Creates the client and waits for the first connection. Never fails: a
  // broker that cannot be reached leaves a publisher that keeps trying.
  // Only the TLS set-up can fail start-up; an unreachable broker cannot.
  std::optional<std::string> start(const config::Config& cfg) {
    if (addr_.kind == BrokerAddress::Kind::kUnparsable) {
      state_ = ConnState::kDisconnected;
      log::line(std::string("mqtt: initial connect failed: ") + kNoServers);
      return std::nullopt;
    }
    if (addr_.kind == BrokerAddress::Kind::kOk) {
      if (brokers_.anyTls) {
        if (auto err = setTls(cfg)) return err;
      }
      if (auto err = createClient(cfg)) {
        // The library refused the address after all; it can never connect.
        state_ = ConnState::kDisconnected;
        log::line("mqtt: initial connect failed: " + *err);
        return std::nullopt;
      }
      if (store_) drain_ = std::make_unique<StoreDrain>(*store_, *client_);
      health_.beat();
      worker_ = std::thread([this, seed = backoffSeed(cfg.ClientID)] { run(seed); });
    }
    // An unsupported address keeps the first connection "under way" for good:
    // every attempt would fail at once, and nothing else is observable.
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timing_.initialWait, [this] { return everConnected_; })) {
      log::line("mqtt: initial connect timeout");
    }
    return std::nullopt;
  }

  Status PublishMetric(const wire::Metric& m) override {
    return std::move(PublishBatch(std::span(&m, 1)).front());
  }

  // Every message is handed to the client first, in list order (which is the
  // order on the wire), and only then are the acknowledgements awaited, each
  // up to publishWait after its own hand-over. During an outage the whole
  // batch therefore waits about one publishWait, not one per metric, and the
  // next cycle is measured on time; the client keeps what was not
  // acknowledged and sends it after reconnecting.
  std::vector<Status> PublishBatch(std::span<const wire::Metric> metrics) override {
    std::vector<Status> out(metrics.size());
    ConnState state;
    {
      std::lock_guard lk(mu_);
      state = state_;
    }
    if (state == ConnState::kDisconnected) {
      health_.failed(metrics.size());  // no usable address: nothing can leave
      return out;
    }
    if (store_) return storeBatch(metrics);

    pending_.clear();
    void* const tag = startBatch();
    bool held = false;
    for (size_t i = 0; i < metrics.size(); ++i) {
      if (auto st = wire::encodeMetric(scratch_, metrics[i], topicTemplate_, host_,
                                       std::chrono::system_clock::now());
          !st) {
        out[i] = std::move(st);
        health_.failed();
        continue;
      }
      if (!publishableTopic(scratch_.topic)) {
        out[i] = fail("mqtt: invalid topic \"" + scratch_.topic + "\"");
        health_.failed();
        continue;
      }
      if (state == ConnState::kConnecting) {
        // The first connection starts a clean session and empties the store,
        // so a metric handed over now would never be delivered: it is not
        // handed over, and the caller sees the same timeout as during any
        // outage.
        out[i] = fail(kPublishTimeout);
        health_.failed();  // never handed over, so never sent
        held = true;
        continue;
      }
      try {
        auto msg = mqtt::make_message(scratch_.topic, scratch_.payload, 1, false);
        const size_t bytes = scratch_.topic.size() + scratch_.payload.size();
        pending_.push_back(
            {i, client_->publish(std::move(msg), tag, *this), Clock::now() + timing_.publishWait});
        health_.handedOver(bytes, upNow());
      } catch (const mqtt::exception& e) {
        out[i] = fail(e.what());
        health_.failed();
      }
    }

    if (held) {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, timing_.publishWait, [this] { return closing_; });
    }
    if (!pending_.empty()) {
      // One wake-up for the whole batch rather than one per acknowledgement;
      // the tokens below then mostly answer at once.
      std::unique_lock lk(mu_);
      batchHandedOver_ = pending_.size();
      batchCv_.wait_until(lk, pending_.front().deadline,
                          [this] { return batchAcked_ >= batchHandedOver_; });
    }
    for (auto& p : pending_) {
      try {
        if (!p.token->wait_until(p.deadline)) out[p.index] = fail(kPublishTimeout);
      } catch (const mqtt::exception& e) {
        // Lost with its connection and handed over again (on_failure): not
        // a failure; the reconnection says how many.
        if (e.get_return_code() != MQTTASYNC_OPERATION_INCOMPLETE) out[p.index] = fail(e.what());
      }
    }
    pending_.clear();  // the tokens go; the client keeps what it still holds
    return out;
  }

  // With the durable store a batch is only written to it: the drain hands
  // it to the client, after whatever the store held before, so the cycle
  // neither waits for the broker nor overtakes older measurements. A stored
  // message is not a failure.
  std::vector<Status> storeBatch(std::span<const wire::Metric> metrics) {
    std::vector<Status> out(metrics.size());
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(metrics.size());
    for (size_t i = 0; i < metrics.size(); ++i) {
      if (auto st = wire::encodeMetric(scratch_, metrics[i], topicTemplate_, host_,
                                       std::chrono::system_clock::now());
          !st) {
        out[i] = std::move(st);
        health_.failed();
      } else if (!publishableTopic(scratch_.topic)) {
        out[i] = fail("mqtt: invalid topic \"" + scratch_.topic + "\"");
        health_.failed();
      } else {
        encoded.emplace_back(scratch_.topic, scratch_.payload);
      }
    }
    std::vector<store::Outgoing> batch;
    batch.reserve(encoded.size());
    for (const auto& [topic, payload] : encoded) batch.push_back({topic, payload});
    store_->append(batch);
    if (drain_) drain_->wake();
    return out;
  }

  // Kept for every later (re)connection; handed over now unless the first
  // connection is still under way (it starts a clean session, and the
  // connection announces every document anyway). While reconnecting the
  // client holds them, in order, ahead of the metrics that follow.
  void PublishDiscovery(std::span<const wire::RetainedMessage> msgs) override {
    ConnState state;
    uint64_t connection;
    {
      std::lock_guard lk(mu_);
      state = state_;
      connection = connections_;
    }
    if (state == ConnState::kDisconnected) return;
    std::lock_guard dl(discoveryMu_);
    for (const auto& msg : msgs) {
      if (!publishableTopic(msg.topic)) {
        log::line("mqtt: invalid topic \"" + msg.topic + "\"");
        continue;
      }
      const bool send = state != ConnState::kConnecting;
      if (msg.payload.empty()) {
        discovery_.erase(msg.topic);
      } else {
        discovery_.insert_or_assign(msg.topic, Document{msg.payload, send ? connection : 0});
      }
      if (send) publishRetained(msg.topic, msg.payload);
    }
  }

  // After a cycle: once the first connection's retained configurations of
  // this node had time to arrive, clear those no longer published (a
  // process that exited while the agent was stopped), then stop listening.
  void ClearStaleDiscovery() override {
    std::set<std::string> found;
    {
      std::lock_guard sl(sweepMu_);
      if (sweepDone_ || !sweepSince_ || Clock::now() - *sweepSince_ < kStaleSweepWindow) return;
      sweepDone_ = true;
      found.swap(sweepFound_);
    }
    try {
      client_->unsubscribe(ownConfigs_);
    } catch (const mqtt::exception&) {
      // Nothing more arrives that matters: the sweep is over either way.
    }
    size_t cleared = 0;
    std::lock_guard dl(discoveryMu_);
    for (const auto& topic : found) {
      if (discovery_.contains(topic) || !publishableTopic(topic)) continue;
      publishRetained(topic, "");
      ++cleared;
    }
    if (cleared > 0) {
      log::line("discovery: cleared " + std::to_string(cleared) +
                " stale configurations under " + ownConfigs_);
    }
  }

  // The store's figures when there is one, else the client's memory
  // buffer as counted at hand-over and completion (see Health).
  PublisherHealth health() const override {
    PublisherHealth h = health_.snapshot(kMaxBufferedMessages);
    if (store_) {
      h.waitingMessages = store_->pending();
      h.waitingBytes = store_->pendingBytes();
      h.droppedMessages += store_->droppedTotal();
    }
    h.connected = upNow();
    return h;
  }

  void Close() override {
    ConnState was;
    {
      std::lock_guard lk(mu_);
      was = state_;
      state_ = ConnState::kDisconnected;
      closing_ = true;
      health_.up.store(false);
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (drain_) {
      // While connected, the messages under way get a moment to be
      // acknowledged, so the next start does not send them twice.
      drain_->stop(was == ConnState::kConnected ? timing_.offlineWait
                                                : std::chrono::milliseconds(0));
    }
    if (!client_ || was == ConnState::kDisconnected) return;
    if (was == ConnState::kConnected) announceOffline();
    try {
      // A clean DISCONNECT makes the broker discard the will. While an attempt
      // is under way the client refuses (it is not connected yet); the
      // attempt is then abandoned by the connect listener below.
      auto tok = client_->disconnect(static_cast<int>(timing_.closeQuiesce.count()));
      tok->wait_for(timing_.closeQuiesce + std::chrono::milliseconds(50));
    } catch (const mqtt::exception&) {
    }
  }

 private:
  std::optional<std::string> createClient(const config::Config& cfg) {
    prepareClientLibrary();
    mqtt::create_options create(MQTTVERSION_DEFAULT);
    // Hold metrics published while reconnecting (sent after the reconnect),
    // bounded, oldest dropped first.
    create.set_send_while_disconnected(true, true);
    create.set_max_buffered_messages(kMaxBufferedMessages);
    create.set_delete_oldest_messages(true);

    connOpts_.set_clean_session(true);
    connOpts_.set_keep_alive_interval(kKeepAlive);
    connOpts_.set_connect_timeout(kConnectTimeout);
    connOpts_.set_automatic_reconnect(false);
    connOpts_.set_mqtt_version(MQTTVERSION_DEFAULT);
    connOpts_.set_will(mqtt::will_options(statusTopic_, offlinePayload_, 1, true));
    const Credentials creds = chooseCredentials(addr_, cfg.Username, cfg.Password);
    if (!creds.user.empty()) {
      connOpts_.set_user_name(creds.user);
      if (!creds.password.empty()) connOpts_.set_password(creds.password);
    }
    if (brokers_.serverURIs.size() > 1) {
      // Each attempt tries the addresses in order and keeps the first that
      // accepts.
      connOpts_.set_servers(mqtt::string_collection::create(brokers_.serverURIs));
    }
    try {
      // No persistence object: the store of unacknowledged messages is in memory.
      client_ =
          std::make_unique<mqtt::async_client>(addr_.serverURI, cfg.ClientID, create, nullptr);
      client_->set_connection_lost_handler([this](const std::string& cause) { onLost(cause); });
      if (!haStatusTopic_.empty()) {
        client_->set_message_callback([this](mqtt::const_message_ptr msg) { onMessage(msg); });
      }
    } catch (const mqtt::exception& e) {
      client_.reset();
      return std::string(e.what());
    }
    return std::nullopt;
  }

  // The trust anchors, the client certificate, and the host-name check.
  std::optional<std::string> setTls(const config::Config& cfg) {
    mqtt::ssl_options ssl;
    const bool verify = !cfg.TLSInsecureSkipVerify;
    tlsProbe_.verify = verify;
    ssl.set_enable_server_cert_auth(verify);
    ssl.set_verify(verify);
    if (!cfg.TLSCAFile.empty()) {
      tlsProbe_.caFile = cfg.TLSCAFile;
      ssl.set_trust_store(cfg.TLSCAFile);
    } else if (verify) {
      // Paho loads OpenSSL's default paths when no trust store is given:
      // the system's roots on Linux, an empty set on Windows, whose roots
      // live in its certificate store and are handed over as a file.
      auto roots = platform::systemRootCertificatesPem();
      if (!roots) return "tls: system root certificates: " + roots.error().message();
      if (!roots->empty()) {
        auto file = writeRootsFile(*roots);
        if (!file) return "tls: system root certificates: " + file.error().message();
        rootsFile_ = *file;
        tlsProbe_.caFile = rootsFile_;
        ssl.set_trust_store(rootsFile_);
      }
    }
    if (!cfg.TLSCertFile.empty()) {
      ssl.set_key_store(cfg.TLSCertFile);
      ssl.set_private_key(cfg.TLSKeyFile);
      tlsProbe_.certFile = cfg.TLSCertFile;
      tlsProbe_.keyFile = cfg.TLSKeyFile;
    }
    connOpts_.set_ssl(ssl);
    return std::nullopt;
  }

  static Result<std::string> writeRootsFile(const std::string& pem) {
    // A fresh, unguessable name that only this account can write: the file
    // decides whom the agent trusts.
    std::random_device rd;
    const auto name = fmt::format("kavro-metrics-roots-{:08x}{:08x}.pem", rd(), rd());
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(Error(ec.message()));
    const std::string path = (dir / name).string();
    if (auto st = platform::writeOwnerOnlyFile(path, pem); !st) return std::unexpected(st.error());
    return path;
  }

  // Logged in words once per change of reason, not at every retry.
  void reportTlsProblem(const std::string& problem) {
    {
      std::lock_guard lk(tlsMu_);
      if (problem == lastTlsProblem_) return;
      lastTlsProblem_ = problem;
    }
    log::line("mqtt: tls handshake failed: " + problem);
  }

  // Worker thread, after a failed attempt: whether TLS was the reason. The
  // client library gives no reason for a refused certificate (and its error
  // callback cannot be used safely from this wrapper), so the worker makes
  // one handshake of its own; against a broker that is down it fails as fast
  // as the attempt did.
  void diagnoseTls() {
    if (!brokers_.anyTls) return;
    std::string problem;
    for (const std::string& uri : brokers_.serverURIs) {
      if (!uri.starts_with("ssl://") && !uri.starts_with("wss://")) continue;
      std::string hostPort = uri.substr(6, uri.find('/', 6) - 6);
      const size_t colon = hostPort.rfind(':');
      if (colon == std::string::npos) continue;
      problem = probeCertificateProblem(hostPort.substr(0, colon), hostPort.substr(colon + 1),
                                        tlsProbe_, timing_.tlsProbeWait);
      if (!problem.empty()) break;
    }
    if (!problem.empty()) reportTlsProblem(problem);
  }

  void onLost(const std::string& cause) {
    bool sameIdHint;
    {
      std::lock_guard lk(mu_);
      if (closing_) return;
      state_ = ConnState::kReconnecting;
      health_.up.store(false);
      health_.reconnects.fetch_add(1);
      lost_ = true;
      sameIdHint = quickDrops_.lost(Clock::now());
    }
    if (drain_) drain_->disconnected();
    // Paho gives no reason for a connection that the peer or network closed.
    log::line("mqtt: connection lost: " +
              (cause.empty() ? std::string("connection closed") : cause));
    if (sameIdHint) {
      log::line(
          "mqtt: the broker closes the connection right after accepting it; another client may "
          "be using the client id " +
          clientId_ + " (set client_id or host)");
    }
    cv_.notify_all();
  }

  // Listener of connect attempts, the online announcement and metrics. Only
  // attempts and the announcement concern the worker; a metric's outcome is
  // read by PublishBatch from its token.
  void on_success(const mqtt::token& tok) override {
    if (tok.get_type() == mqtt::token::Type::CONNECT) return onConnected();
    if (auto msg = messageOf(tok)) {
      void* const tag = tok.get_user_context();
      {
        std::lock_guard lk(mu_);
        resent_.erase(msg);
        countBatchToken(tag);
      }
      if (msg->is_retained()) return kick();
      health_.finished(messageBytes(*msg));
    }
  }

  void on_failure(const mqtt::token& tok) override {
    if (tok.get_type() == mqtt::token::Type::CONNECT) {
      {
        std::lock_guard lk(mu_);
        if (!attemptUnderWay_) lossReported_ = true;
      }
      return kick();
    }
    auto msg = messageOf(tok);
    if (!msg) return;
    void* const tag = tok.get_user_context();
    {
      std::lock_guard lk(mu_);
      countBatchToken(tag);
    }
    if (msg->is_retained()) return kick();
    // A clean session drops messages that were sent but not acknowledged when
    // the connection broke; hand them over again so the outage loses nothing.
    if (tok.get_return_code() != MQTTASYNC_OPERATION_INCOMPLETE) {
      return health_.gaveUp(messageBytes(*msg));
    }
    if (resentOnce(msg)) {
      try {
        client_->publish(msg, nullptr, *this);  // still waiting: the figures stay
        noteSentAgain();
      } catch (const mqtt::exception&) {
        health_.gaveUp(messageBytes(*msg));
      }
    } else {
      health_.gaveUp(messageBytes(*msg));
      if (!closingNow()) {
        log::line("publish " + msg->get_topic() +
                  " failed: the connection was lost again before the broker acknowledged it");
      }
    }
  }

  bool upNow() const { return health_.up.load(); }

  bool closingNow() {
    std::lock_guard lk(mu_);
    return closing_;
  }

  // Paho fails every message under way at a drop within a short burst; the
  // count is logged once the burst is over, as one line per drop.
  void noteSentAgain() {
    {
      std::lock_guard lk(mu_);
      ++sentAgain_;
      sentAgainQuiet_ = Clock::now() + std::chrono::milliseconds(300);
    }
    cv_.notify_all();
  }

  // A new batch: its tokens carry a tag of their own, so late outcomes of an
  // earlier batch or of messages sent again are not counted for it.
  void* startBatch() {
    std::lock_guard lk(mu_);
    ++batchSerial_;
    batchAcked_ = 0;
    batchHandedOver_ = SIZE_MAX;  // set once every message is handed over
    return reinterpret_cast<void*>(batchSerial_);
  }

  // With mu_ held; `tag` is the finished token's. Wakes the batch's wait once
  // its last token has finished.
  void countBatchToken(void* tag) {
    if (tag != reinterpret_cast<void*>(batchSerial_)) return;
    if (++batchAcked_ == batchHandedOver_) batchCv_.notify_one();
  }

  static mqtt::const_message_ptr messageOf(const mqtt::token& tok) {
    if (tok.get_type() != mqtt::token::Type::PUBLISH) return nullptr;
    const auto* dtok = dynamic_cast<const mqtt::delivery_token*>(&tok);
    return dtok != nullptr ? dtok->get_message() : nullptr;
  }

  void onConnected() {
    bool abandoned;
    {
      std::lock_guard lk(mu_);
      abandoned = closing_;
      if (!abandoned) {
        {
          std::lock_guard tl(tlsMu_);
          lastTlsProblem_.clear();
        }
        state_ = ConnState::kConnected;
        quickDrops_.connected(Clock::now());
        lossReported_ = false;
        everConnected_ = true;
        health_.up.store(true);
        ++connections_;
        announce_ = true;
      }
    }
    if (abandoned) {
      // The attempt outlived Close: end it cleanly so the will is discarded.
      try {
        client_->disconnect(0);
      } catch (const mqtt::exception&) {
      }
      return;
    }
    if (drain_) drain_->connected();
    kick();
  }

  // A message is handed over again once at most, so one that the broker
  // keeps refusing cannot break every later connection too.
  bool resentOnce(const mqtt::const_message_ptr& msg) {
    std::lock_guard lk(mu_);
    if (closing_ || resent_.erase(msg) > 0) return false;
    resent_.insert(msg);
    return true;
  }

  void kick() {
    {
      std::lock_guard lk(mu_);
      kicked_ = true;
    }
    cv_.notify_all();
  }

  // The worker: connection attempts on our schedule and the online message.
  // The waits between attempts are drawn around the fixed schedule, so that
  // a fleet that lost its broker at once does not come back at once.
  void run(uint64_t seed) {
    Clock::time_point nextAttempt = Clock::now();
    Backoff backoff({timing_.firstRetry, timing_.reconnectMin, timing_.reconnectMax, timing_.jitter},
                    seed);
    mqtt::token_ptr attempt;
    mqtt::token_ptr online;
    Clock::time_point onlineDeadline{};
    // See lossReported_: after a loss, the client's own report of it comes
    // before the next attempt, or this much later at the latest.
    Clock::time_point settledBy{};

    std::unique_lock lk(mu_);
    while (!closing_) {
      const bool needConnection =
          state_ == ConnState::kConnecting || state_ == ConnState::kReconnecting;
      std::optional<Clock::time_point> wake;
      if (needConnection && !attempt) {
        wake = lossReported_ ? nextAttempt : std::max(nextAttempt, settledBy);
      }
      if (online) wake = wake ? std::min(*wake, onlineDeadline) : onlineDeadline;
      if (sentAgain_ > 0) wake = wake ? std::min(*wake, sentAgainQuiet_) : sentAgainQuiet_;
      wake = std::min(wake.value_or(Clock::time_point::max()), Clock::now() + kWorkerBeatEvery);
      auto woken = [this] { return closing_ || kicked_ || lost_ || announce_ || rediscover_; };
      cv_.wait_until(lk, *wake, woken);
      if (closing_) break;
      health_.beat();
      kicked_ = false;
      if (lost_) {
        lost_ = false;
        nextAttempt = Clock::now();
        settledBy = nextAttempt + timing_.reconnectMin;
        backoff.reset();
      }
      const bool announce = std::exchange(announce_, false);
      const bool haOnline = std::exchange(rediscover_, false);
      const uint64_t connection = connections_;
      const bool everConnected = everConnected_;
      size_t sentAgain = 0;
      if (sentAgain_ > 0 && Clock::now() >= sentAgainQuiet_) {
        sentAgain = std::exchange(sentAgain_, 0);
      }
      lk.unlock();
      seam::reach("mqtt-worker");
      if (sentAgain > 0) {
        log::line(fmt::format(
            "mqtt: {} messages under way when the connection was lost are sent again", sentAgain));
      }
      cv_.notify_all();  // New's wait for the first connection

      if (attempt && attempt->is_complete()) {
        if (attempt->get_return_code() != MQTTASYNC_SUCCESS) {
          diagnoseTls();
          nextAttempt =
              Clock::now() + (everConnected ? backoff.reconnect() : backoff.firstRetry());
        } else {
          backoff.reset();
          keepProtocolVersion(*attempt);
        }
        attempt.reset();
        std::lock_guard al(mu_);
        attemptUnderWay_ = false;
      }
      if (announce) {
        online.reset();  // a newer connection supersedes the old announcement
        online = announceOnline();
        onlineDeadline = Clock::now() + timing_.onlineWait;
        subscribeHaStatus();
      }
      if (announce || haOnline) republishDiscovery(connection, haOnline);
      if (online) reportOnline(online, onlineDeadline);

      lk.lock();
      if (closing_) break;
      const bool stillNeeded =
          state_ == ConnState::kConnecting || state_ == ConnState::kReconnecting;
      const bool settled = lossReported_ || Clock::now() >= settledBy;
      if (stillNeeded && !attempt && settled && Clock::now() >= nextAttempt) {
        attemptUnderWay_ = true;
        lk.unlock();
        attempt = startAttempt();
        if (!attempt) {
          nextAttempt = Clock::now() + (everConnected ? backoff.reconnect() : backoff.firstRetry());
        }
        lk.lock();
        if (!attempt) attemptUnderWay_ = false;
      }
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
    try {
      auto tok = client_->publish(mqtt::make_message(statusTopic_, payload, 1, true));
      if (!tok->wait_for(timing_.offlineWait)) {
        log::line("mqtt: timeout publishing offline status");
      } else if (auto err = tokenError(*tok)) {
        log::line("mqtt: failed to publish offline status: " + *err);
      }
    } catch (const mqtt::exception& e) {
      log::line(std::string("mqtt: failed to publish offline status: ") + e.what());
    }
  }

  // With discoveryMu_ held. Not awaited: a document that is lost with a
  // connection is sent again with all the others after the reconnection.
  void publishRetained(const std::string& topic, const std::string& payload) {
    try {
      client_->publish(mqtt::make_message(topic, payload, 1, true));
    } catch (const mqtt::exception& e) {
      log::line("mqtt: failed to publish discovery " + topic + ": " + e.what());
    }
  }

  // Worker thread, without mu_. After a connection, the documents not yet
  // sent on it (PublishDiscovery may have come first); for Home Assistant's
  // "online", all of them.
  void republishDiscovery(uint64_t connection, bool all) {
    std::lock_guard dl(discoveryMu_);
    for (auto& [topic, doc] : discovery_) {
      if (!all && doc.sentOn == connection) continue;
      doc.sentOn = connection;
      publishRetained(topic, doc.payload);
    }
  }

  // Worker thread, after every connection: the clean session forgot the
  // subscription.
  void subscribeHaStatus() {
    if (haStatusTopic_.empty()) return;
    try {
      client_->subscribe(haStatusTopic_, 1);
    } catch (const mqtt::exception& e) {
      log::line("mqtt: failed to subscribe to " + haStatusTopic_ + ": " + e.what());
    }
    subscribeOwnConfigs();
  }

  // Worker thread, at the first connection only: the retained
  // configurations under this agent's node, read for kStaleSweepWindow.
  void subscribeOwnConfigs() {
    {
      std::lock_guard sl(sweepMu_);
      if (sweepSince_ || sweepDone_) return;
      sweepSince_ = Clock::now();
    }
    try {
      client_->subscribe(ownConfigs_, 1);
    } catch (const mqtt::exception& e) {
      log::line("mqtt: failed to subscribe to " + ownConfigs_ + ": " + e.what());
    }
  }

  // Paho's receive thread. A retained "online" is a leftover, not a restart
  // of Home Assistant: every connection announces the documents anyway.
  void onMessage(const mqtt::const_message_ptr& msg) {
    if (msg && msg->is_retained() && !msg->get_payload_str().empty() &&
        msg->get_topic() != haStatusTopic_) {
      // Only the node's own filter is subscribed besides the status topic.
      std::lock_guard sl(sweepMu_);
      if (!sweepDone_) sweepFound_.insert(msg->get_topic());
      return;
    }
    if (!msg || msg->is_retained() || msg->get_topic() != haStatusTopic_ ||
        msg->get_payload_str() != "online") {
      return;
    }
    {
      std::lock_guard lk(mu_);
      rediscover_ = true;
    }
    cv_.notify_all();
  }

  // Worker thread, after a successful attempt. Later attempts use the
  // version that succeeded. Left at "3.1.1, else 3.1", the client queues an
  // attempt of its own with 3.1 when an established connection is lost; our
  // attempt is then refused as a duplicate, and the client keeps the
  // refused attempt's token, which its wrapper has already freed, to report
  // its own attempt's outcome on.
  void keepProtocolVersion(mqtt::token& tok) {
    try {
      const int version = tok.get_connect_response().get_mqtt_version();
      if (version == MQTTVERSION_3_1 || version == MQTTVERSION_3_1_1) {
        connOpts_.set_mqtt_version(version);
      }
    } catch (const std::exception&) {
    }
  }

  mqtt::token_ptr startAttempt() {
    try {
      return client_->connect(connOpts_, nullptr, *this);
    } catch (const mqtt::exception&) {
      return nullptr;  // counted as a failed attempt
    }
  }

  mqtt::token_ptr announceOnline() {
    std::string payload;
    auto now = wire::unixMillis(std::chrono::system_clock::now());
    if (auto st = wire::statusPayload(payload, "online", now); !st) {
      log::line("mqtt: failed to marshal online payload: " + st.error().message());
      return nullptr;
    }
    try {
      return client_->publish(mqtt::make_message(statusTopic_, payload, 1, true), nullptr, *this);
    } catch (const mqtt::exception& e) {
      log::line(std::string("mqtt: failed to publish online status: ") + e.what());
      return nullptr;
    }
  }

  // Logs the announcement's outcome once it is known; clears `online` then.
  void reportOnline(mqtt::token_ptr& online, Clock::time_point deadline) {
    if (online->is_complete()) {
      if (auto err = tokenError(*online))
        log::line("mqtt: failed to publish online status: " + *err);
      online.reset();
    } else if (Clock::now() >= deadline) {
      log::line("mqtt: timeout publishing online status");
      online.reset();
    }
  }

  const std::string topicTemplate_;
  const std::string statusTopic_;
  const std::string host_;
  const std::string clientId_;
  const MqttTiming timing_;
  const BrokerList brokers_;
  const BrokerAddress addr_;  // the first usable address of the list
  std::string rootsFile_;     // the system's roots as PEM, where OpenSSL needs them
  std::mutex tlsMu_;
  std::string lastTlsProblem_;  // logged once per change
  TlsProbeSettings tlsProbe_;   // set with the TLS options, before the worker starts
  const std::string offlinePayload_;
  const std::string haStatusTopic_;  // empty without discovery
  const std::string ownConfigs_;     // empty without discovery
  // The stale-configuration sweep of the first connection.
  std::mutex sweepMu_;
  std::optional<Clock::time_point> sweepSince_;
  bool sweepDone_ = false;
  std::set<std::string> sweepFound_;
  mqtt::connect_options connOpts_;
  // Main task only: the encoding buffers and the batch's messages under way.
  struct Pending {
    size_t index;
    mqtt::delivery_token_ptr token;
    Clock::time_point deadline;
  };
  wire::Encoded scratch_;
  std::vector<Pending> pending_;

  std::mutex mu_;
  std::condition_variable cv_;
  ConnState state_ = ConnState::kConnecting;
  bool closing_ = false;
  bool everConnected_ = false;
  bool lost_ = false;
  bool announce_ = false;
  bool kicked_ = false;
  bool rediscover_ = false;                   // Home Assistant came back online
  // The client reports the loss of a connection twice: to the lost handler,
  // then as a failure of the connect that had established it (through the
  // context it keeps of the last connect call). A connect call in between is
  // refused as a duplicate, yet the client keeps its context, which the
  // wrapper frees at once: the report then lands on freed memory. So after a
  // loss the first attempt waits for that report (or reconnectMin at most,
  // for a client that does not send it).
  bool attemptUnderWay_ = false;
  bool lossReported_ = false;
  uint64_t connections_ = 0;                  // established so far
  QuickDropDetector quickDrops_;              // a second client with our id
  std::set<mqtt::const_message_ptr> resent_;  // held, so no address is reused
  // The batch under way: tokens finished out of those handed over.
  std::condition_variable batchCv_;
  uintptr_t batchSerial_ = 0;
  size_t batchAcked_ = 0;
  size_t batchHandedOver_ = 0;
  // Messages lost with a connection and handed over again, not yet logged.
  size_t sentAgain_ = 0;
  Clock::time_point sentAgainQuiet_{};

  // Discovery documents by topic, as last handed over, with the connection
  // each was last sent on (0: not yet).
  struct Document {
    std::string payload;
    uint64_t sentOn = 0;
  };
  std::mutex discoveryMu_;
  std::map<std::string, Document> discovery_;

  std::thread worker_;
  Health health_;
  // The durable store and its drain, when a directory is set.
  std::unique_ptr<store::OfflineStore> store_;
  std::unique_ptr<StoreDrain> drain_;
  std::unique_ptr<mqtt::async_client> client_;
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
