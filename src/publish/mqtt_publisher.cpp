// The MQTT output over Paho C's asynchronous API.
//
// Three pieces: the connection policy (a pure state machine that decides
// every attempt and wait), the session that carries it out with a thin
// client over the library, and this publisher, which turns metrics into
// messages. Messages go through a backlog (the durable store, or memory)
// and a drain that hands them over while a connection is up; without the
// store, a cycle waits up to publishWait for its own messages'
// acknowledgements and reports the rest as timed out (they stay in the
// backlog and are sent after reconnecting).
//
// Threads: the main task calls PublishBatch, PublishDiscovery, Close; the
// drain's acknowledgements arrive on the library's threads.
#include "publish/mqtt_publisher.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/log.h"
#include "publish/mqtt_address.h"
#include "publish/mqtt_session.h"
#include "publish/mqtt_timing.h"
#include "publish/mqtt_tls.h"
#include "publish/store_drain.h"
#include "store/offline_store.h"
#include "wire/encode.h"
#include "wire/topic.h"

namespace kavro::publish {

void prepareClientLibrary() {
  // Both builds' process-wide set-up, before any client of the process.
  (void)pahoApi(false);
  (void)pahoApi(true);
}

namespace {

using State = MqttSession::State;
constexpr const char* kPublishTimeout = "mqtt: publish timeout";

Status fail(std::string text) { return std::unexpected(Error(std::move(text))); }

class MqttPublisher final : public MetricPublisher {
 public:
  MqttPublisher(const config::Config& cfg, const MqttTiming& timing, BrokerList brokers,
                std::string offlinePayload)
      : topicTemplate_(cfg.TopicTemplate), host_(cfg.Host), timing_(timing) {
    if (!cfg.OfflineStoreDir.empty()) {
      const int64_t mb = cfg.OfflineStoreMaxMB > 0 ? cfg.OfflineStoreMaxMB : 64;
      store_ = store::openOfflineStore(cfg.OfflineStoreDir, static_cast<uint64_t>(mb) << 20);
      durable_ = true;
    } else {
      store_ = store::openMemoryStore(kMaxBufferedMessages);
    }
    session_ =
        std::make_unique<MqttSession>(cfg, timing, std::move(brokers), std::move(offlinePayload));
  }

  ~MqttPublisher() override { Close(); }

  // What waits, was dropped or given up: the backlog's figures (the durable
  // store, or memory), the session's losses and the worker's beat.
  PublisherHealth health() const override {
    PublisherHealth h;
    h.waitingMessages = store_->pending();
    h.waitingBytes = store_->pendingBytes();
    // A message given up never arrives either: it counts as dropped too.
    const uint64_t givenUp = drain_ ? drain_->givenUp() : 0;
    h.droppedMessages = store_->droppedTotal() + givenUp;
    h.reconnects = session_->losses();
    h.publishFailures = failures_.load() + givenUp;
    h.connected = session_->state() == State::kConnected;
    h.workerBeat = session_->beat();
    return h;
  }

  std::optional<std::string> start(const config::Config& cfg) {
    if (auto err = session_->start(cfg)) return err;
    if (MqttClient* client = session_->client()) {
      drain_ = std::make_unique<StoreDrain>(
          *store_, *client, [this](uint64_t seq, bool delivered) { done(seq, delivered); });
      session_->run({[this] { drain_->connected(); }, [this] { drain_->disconnected(); }},
                    durable_);
    }
    // With the durable store the loop starts at once: what it measures is
    // kept until a connection takes it.
    if (durable_ && session_->client()) return std::nullopt;
    if (session_->state() == State::kClosed) return std::nullopt;
    if (!session_->waitConnected(timing_.initialWait)) log::line("mqtt: initial connect timeout");
    return std::nullopt;
  }

  Status PublishMetric(const wire::Metric& m) override {
    return std::move(PublishBatch(std::span(&m, 1)).front());
  }

  std::vector<Status> PublishBatch(std::span<const wire::Metric> metrics) override {
    std::vector<Status> out(metrics.size());
    if (session_->state() == State::kClosed) return out;
    std::vector<std::pair<std::string, std::string>> encoded;
    std::vector<size_t> index;
    for (size_t i = 0; i < metrics.size(); ++i) {
      if (auto st = wire::encodeMetric(scratch_, metrics[i], topicTemplate_, host_,
                                       std::chrono::system_clock::now());
          !st) {
        out[i] = std::move(st);
      } else if (std::string problem = wire::topicProblem(scratch_.topic); !problem.empty()) {
        out[i] = fail(std::move(problem));
      } else {
        encoded.emplace_back(scratch_.topic, scratch_.payload);
        index.push_back(i);
        continue;
      }
      failures_.fetch_add(1);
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
    if (!session_->everConnected()) {
      // The first connection starts a clean session: what was measured
      // before it is not kept, and the caller sees the timeout of an outage.
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, timing_.publishWait, [this] { return closing_; });
      for (size_t i : index) out[i] = fail(kPublishTimeout);
      failures_.fetch_add(index.size());  // never handed over, so never sent
      return out;
    }
    std::unique_lock lk(mu_);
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
      if (batchAcked_[k] == 0) out[index[k]] = fail(kPublishTimeout);
    }
    batchAcked_.clear();
    return out;
  }

  void PublishDiscovery(std::span<const wire::RetainedMessage> msgs) override {
    if (!session_->client() || session_->state() == State::kClosed) return;
    session_->discovery().keep(msgs, session_->connection(), session_->sender());
  }

  void ClearStaleDiscovery() override {
    MqttClient* client = session_->client();
    if (client == nullptr || !session_->discovery().enabled()) return;
    if (session_->discovery().sweep(std::chrono::steady_clock::now(), session_->sender())) {
      (void)client->unsubscribe(session_->discovery().ownConfigs());
    }
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (closing_) return;
      closing_ = true;
    }
    cv_.notify_all();
    session_->close([this](bool up) {
      // While connected, the messages under way get a moment to be
      // acknowledged, so the next start does not send them twice.
      if (drain_) drain_->stop(up ? timing_.offlineWait : std::chrono::milliseconds(0));
    });
  }

 private:
  // The drain is done with a message: acknowledged (on the library's
  // threads), or given up.
  void done(uint64_t seq, bool delivered) {
    if (delivered) session_->acknowledged();
    std::lock_guard lk(mu_);
    if (seq < batchFirst_ || seq - batchFirst_ >= batchAcked_.size()) return;
    if (std::exchange(batchAcked_[seq - batchFirst_], char{1}) != 0) return;
    if (++batchCount_ >= batchAcked_.size()) cv_.notify_all();
  }

  const std::string topicTemplate_;
  const std::string host_;
  const MqttTiming timing_;
  wire::Encoded scratch_;  // main task only

  std::atomic<uint64_t> failures_{0};  // encoding, topic, measured before any connection
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  // The batch waiting for its acknowledgements (memory backlog only).
  uint64_t batchFirst_ = 0;
  std::vector<char> batchAcked_;
  size_t batchCount_ = 0;

  // Destroyed in reverse: the session (and with it the client) first, so
  // the library calls nothing of the drain's afterwards; the store last.
  bool durable_ = false;
  std::unique_ptr<store::OfflineStore> store_;
  std::unique_ptr<StoreDrain> drain_;
  std::unique_ptr<MqttSession> session_;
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
