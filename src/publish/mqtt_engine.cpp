#include "publish/mqtt_engine.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.h"
#include "core/test_seam.h"
#include "publish/backoff.h"
#include "wire/encode.h"

namespace kavro::publish {

namespace {

using Action = ConnectionPolicy::Action;
using mqtt::Event;
using mqtt::Version;
constexpr const char* kNoServers = "no servers defined to connect to";

Version versionOf(const std::string& configured) {
  return configured == "5" ? Version::k5 : Version::k311;
}

}  // namespace

MqttEngine::MqttEngine(const config::Config& cfg, const MqttTiming& timing, BrokerList brokers,
                       std::string offlinePayload, store::OfflineStore& store,
                       StoreDrain::Done done)
    : statusTopic_(wire::renderStatusTopic(cfg.StatusTopic, cfg.Host)),
      offlinePayload_(std::move(offlinePayload)),
      timing_(timing),
      brokers_(std::move(brokers)),
      maxVersion_(versionOf(cfg.MqttVersion)),
      store_(store),
      discovery_(cfg),
      policy_(std::max<size_t>(brokers_.serverURIs.size(), 1),
              {timing.firstRetry, timing.reconnectMin, timing.reconnectMax, timing.jitter},
              backoffSeed(cfg.ClientID)),
      drain_(store, std::move(done),
             std::chrono::seconds(std::max<int64_t>(0, cfg.MessageExpirySeconds))) {
  sessionOptions_.clientId = cfg.ClientID;
  sessionOptions_.keepAlive = timing.keepAlive;
  sessionOptions_.pingTimeout = timing.pingTimeout;
  sessionOptions_.window = kDrainWindow;
  sessionOptions_.will = mqtt::Will{statusTopic_, offlinePayload_, 1, true, {}};
}

MqttEngine::~MqttEngine() { close(); }

std::optional<std::string> MqttEngine::start(const config::Config& cfg) {
  const BrokerAddress& addr = brokers_.primary;
  if (addr.kind == BrokerAddress::Kind::kUnparsable) {
    state_ = State::kClosed;
    log::line(std::string("mqtt: initial connect failed: ") + kNoServers);
    return std::nullopt;
  }
  // An unsupported address keeps the first connection "under way" for good:
  // every attempt would fail at once, and nothing else is observable.
  if (addr.kind != BrokerAddress::Kind::kOk) return std::nullopt;
  if (brokers_.anyTls) {
    if (auto err = tlsSetup_.init(cfg)) return err;
    tls_ = tlsSetup_.options();
  }
  if (auto st = mqtt::socketsReady(); !st) {
    state_ = State::kClosed;
    log::line("mqtt: initial connect failed: " + st.error().message());
    return std::nullopt;
  }
  const Credentials creds = chooseCredentials(addr, cfg.Username, cfg.Password);
  if (!creds.user.empty()) {
    sessionOptions_.username = creds.user;
    sessionOptions_.password = creds.password;
  }
  for (const std::string& uri : brokers_.serverURIs) endpoints_.push_back(endpointOf(uri));
  known_.assign(endpoints_.size(), Version{0});
  usable_ = waker_.ok();
  if (!usable_) log::line("mqtt: initial connect failed: no wake-up channel for the I/O thread");
  return std::nullopt;
}

void MqttEngine::run(bool reportAfter) {
  if (!usable_ || thread_.joinable()) return;
  thread_ = std::thread([this, reportAfter] { loop(reportAfter); });
}

bool MqttEngine::waitConnected(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [this] { return everConnected_.load(); });
}

void MqttEngine::close() {
  {
    std::lock_guard lk(mu_);
    if (closeAsked_) return;
    closeAsked_ = true;
  }
  if (state_.load() != State::kClosed && !thread_.joinable()) state_ = State::kClosed;
  waker_.wake();
  if (thread_.joinable()) thread_.join();
  state_ = State::kClosed;
}

void MqttEngine::wake() { waker_.wake(); }

void MqttEngine::keep(std::span<const wire::RetainedMessage> msgs) {
  discovery_.keep(msgs, connectionNumber_.load(),
                  [this](const std::string& t, const std::string& p) {
                    {
                      std::lock_guard lk(mu_);
                      inbox_.push_back({t, p});
                    }
                    waker_.wake();
                  });
}

void MqttEngine::sweep() {
  if (!discovery_.enabled()) return;
  const bool ended =
      discovery_.sweep(Clock::now(), [this](const std::string& t, const std::string& p) {
        std::lock_guard lk(mu_);
        inbox_.push_back({t, p});
      });
  if (!ended) return;
  {
    std::lock_guard lk(mu_);
    unsubscribe_.push_back(discovery_.ownConfigs());
  }
  waker_.wake();
}

// --- the I/O thread ----------------------------------------------------------------

void MqttEngine::loop(bool reportAfter) {
  const auto started = Clock::now();
  beat_ = started.time_since_epoch().count();
  carryOut(policy_.start(started), started);
  while (closing_ != Closing::kDone) {
    auto now = Clock::now();
    const mqtt::SocketHandle sock = conn_ ? conn_->socket() : mqtt::kNoSocket;
    mqtt::Interest interest = conn_ ? conn_->interest() : mqtt::Interest{};
    auto until = nextWake(now);
    if (gatherUntil_ && now < *gatherUntil_) {
      // Acknowledgements pile up in the socket meanwhile.
      interest.read = false;
      until = std::min(until, *gatherUntil_);
    }
    const auto ready = mqtt::pollOnce(waker_, sock, interest, until);
    if (ready.woken) waker_.drain();
    // A worker that stops turning is what the agent's watchdog looks for.
    seam::reach("mqtt-worker");
    now = Clock::now();
    beat_ = now.time_since_epoch().count();
    takeInbox();
    turn(ready, now);
    // A broker acknowledges a window message by message, each in a packet
    // of its own; read one at a time, they would wake this thread once per
    // message. While several are under way their acknowledgements are read
    // together, a millisecond apart at most; a single one (a lone publish
    // waited for) is read as soon as it comes.
    gatherUntil_.reset();
    if (ready.readable && conn_ && conn_->phase() == MqttConnection::Phase::kUp &&
        conn_->session().inFlight() >= 2) {
      gatherUntil_ = now + kGather;
    }
    if (reportAfter && now - started >= timing_.initialWait) {
      reportAfter = false;
      if (!everConnected_) log::line("mqtt: initial connect timeout");
    }
  }
  drain_.stopped();
}

MqttEngine::Clock::time_point MqttEngine::nextWake(Clock::time_point now) const {
  if (fresh_) return now;
  // At least a turn a second: the watchdog watches this thread turn.
  auto wake = now + std::chrono::seconds(1);
  if (auto t = policy_.timer()) wake = std::min(wake, *t);
  if (conn_) {
    if (auto t = conn_->nextDeadline()) wake = std::min(wake, *t);
  }
  if (statusDeadline_) wake = std::min(wake, *statusDeadline_);
  if (closing_ != Closing::kNo) wake = std::min(wake, closeDeadline_);
  return std::max(wake, now);
}

void MqttEngine::takeInbox() {
  std::lock_guard lk(mu_);
  while (!inbox_.empty()) {
    controls_.push_back(std::move(inbox_.front()));
    inbox_.pop_front();
  }
  for (auto& t : unsubscribe_) pendingUnsubscribe_.push_back(std::move(t));
  unsubscribe_.clear();
  if (closeAsked_ && closing_ == Closing::kNo) closing_ = Closing::kAsked;
}

void MqttEngine::turn(mqtt::Readiness ready, Clock::time_point now) {
  // A failed attempt can start the next one (the next address, an older
  // version) at once; each gets its first step here.
  for (int pass = 0; conn_ && pass < 16; ++pass) {
    fresh_ = false;
    conn_->advance(ready, now);
    ready = {};
    for (const Event& e : conn_->takeEvents()) handle(e, now);
    if (!conn_ || !conn_->ended()) break;
    connectionEnded(now);
  }
  if (closing_ != Closing::kNo) {
    closeStep(now);
  } else if (auto t = policy_.timer(); t && now >= *t) {
    carryOut(policy_.timerDue(now), now);
  }
  if (conn_ && conn_->phase() == MqttConnection::Phase::kUp) {
    send(now);
    conn_->flush(now);
  }
  checkStatus(now);
  bytesOut_ = closedBytesOut_ + (conn_ ? conn_->bytesOut() : 0);
  bytesIn_ = closedBytesIn_ + (conn_ ? conn_->bytesIn() : 0);
  givenUp_ = drain_.givenUp();
  expired_ = drain_.expired();
}

void MqttEngine::carryOut(const std::vector<Action>& actions, Clock::time_point now) {
  for (const Action& a : actions) {
    switch (a.kind) {
      case Action::Kind::kTry:
        tryAddress(a, now);
        break;
      case Action::Kind::kWait:
      case Action::Kind::kDisconnect:
        break;
      case Action::Kind::kAnnounceOnline:
        announce("online", now);
        break;
      case Action::Kind::kSubscribe:
        if (conn_) {
          auto filters = discovery_.subscriptions(now);
          if (auto id = conn_->session().subscribe(filters, 1, now)) subs_[*id] = filters;
        }
        break;
      case Action::Kind::kResendDiscovery:
        discovery_.resend(connection_, a.all, [this](const std::string& t, const std::string& p) {
          controls_.push_back({t, p});
        });
        break;
      case Action::Kind::kSameIdHint:
        log::line(
            "mqtt: the broker closes the connection right after accepting it; another client may "
            "be using the client id " +
            sessionOptions_.clientId + " (set client_id or host)");
        break;
    }
  }
}

}  // namespace kavro::publish
