// The MQTT output over the agent's own engine.
//
// Three pieces: the connection policy (a pure state machine that decides
// every attempt and wait), the engine that carries it out on one I/O thread
// with the protocol core and the transport, and this publisher, which turns
// metrics into messages. Messages go through a backlog (the durable store,
// or memory) that the engine drains while a connection is up; without the
// store, a cycle waits up to publishWait for its own messages'
// acknowledgements and reports the rest as timed out (they stay in the
// backlog and are sent after reconnecting).
//
// Threads: the main task calls PublishBatch, PublishDiscovery, Close; the
// engine reports what is done with a message on its I/O thread.
#include "publish/mqtt_publisher.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/log.h"
#include "publish/mqtt_address.h"
#include "publish/mqtt_engine.h"
#include "publish/mqtt_timing.h"
#include "publish/mqtt_tls.h"
#include "store/offline_store.h"
#include "wire/encode.h"
#include "wire/topic.h"

namespace kavro::publish {

namespace {

using State = MqttEngine::State;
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
    engine_ = std::make_unique<MqttEngine>(
        cfg, timing, std::move(brokers), std::move(offlinePayload), *store_,
        [this](uint64_t seq, bool delivered) { done(seq, delivered); });
  }

  ~MqttPublisher() override { Close(); }

  // What waits, was dropped or given up: the backlog's figures (the durable
  // store, or memory), the engine's losses and its thread's beat.
  PublisherHealth health() const override {
    PublisherHealth h;
    h.waitingMessages = store_->pending();
    h.waitingBytes = store_->pendingBytes();
    // A message given up or expired never arrives either: it counts as
    // dropped too.
    const uint64_t givenUp = engine_->givenUp();
    h.droppedMessages = store_->droppedTotal() + givenUp + engine_->expired();
    h.reconnects = engine_->losses();
    h.publishFailures = failures_.load() + givenUp;
    h.connected = engine_->state() == State::kConnected;
    h.workerBeat = engine_->beat();
    return h;
  }

  std::optional<std::string> start(const config::Config& cfg) {
    if (auto err = engine_->start(cfg)) return err;
    engine_->run(durable_);
    // With the durable store the loop starts at once: what it measures is
    // kept until a connection takes it. An address that can never be
    // dialled still shows as the first connection's timeout.
    if (durable_ && engine_->usable()) return std::nullopt;
    if (engine_->state() == State::kClosed) return std::nullopt;
    if (!engine_->waitConnected(timing_.initialWait)) log::line("mqtt: initial connect timeout");
    return std::nullopt;
  }

  Status PublishMetric(const wire::Metric& m) override {
    return std::move(PublishBatch(std::span(&m, 1)).front());
  }

  std::vector<Status> PublishBatch(std::span<const wire::Metric> metrics) override {
    std::vector<Status> out(metrics.size());
    if (engine_->state() == State::kClosed) return out;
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

    // A stored message is not a failure: the engine sends it in its turn.
    if (durable_) {
      store_->append(batch);
      engine_->wake();
      return out;
    }
    if (!engine_->everConnected()) {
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
    batchDone_.assign(batch.size(), 0);
    batchCount_ = 0;
    lk.unlock();
    store_->append(batch);
    engine_->wake();
    lk.lock();
    cv_.wait_for(lk, timing_.publishWait,
                 [this] { return closing_ || batchCount_ >= batchDone_.size(); });
    for (size_t k = 0; k < index.size(); ++k) {
      if (batchDone_[k] == 0) out[index[k]] = fail(kPublishTimeout);
    }
    batchDone_.clear();
    return out;
  }

  void PublishDiscovery(std::span<const wire::RetainedMessage> msgs) override {
    if (!engine_->usable() || engine_->state() == State::kClosed) return;
    engine_->keep(msgs);
  }

  void ClearStaleDiscovery() override {
    if (engine_->usable()) engine_->sweep();
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (closing_) return;
      closing_ = true;
    }
    cv_.notify_all();
    engine_->close();
  }

 private:
  // The engine is done with a message: acknowledged, or given up (its line
  // is the engine's). On the engine's thread.
  void done(uint64_t seq, bool) {
    std::lock_guard lk(mu_);
    if (seq < batchFirst_ || seq - batchFirst_ >= batchDone_.size()) return;
    if (std::exchange(batchDone_[seq - batchFirst_], char{1}) != 0) return;
    if (++batchCount_ >= batchDone_.size()) cv_.notify_all();
  }

  const std::string topicTemplate_;
  const std::string host_;
  const MqttTiming timing_;
  wire::Encoded scratch_;  // main task only

  std::atomic<uint64_t> failures_{0};  // encoding, topic, measured before any connection
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  // The batch waiting for its outcomes (memory backlog only).
  uint64_t batchFirst_ = 0;
  std::vector<char> batchDone_;
  size_t batchCount_ = 0;

  // Destroyed in reverse: the engine (and its thread) first, the store last.
  bool durable_ = false;
  std::unique_ptr<store::OfflineStore> store_;
  std::unique_ptr<MqttEngine> engine_;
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
