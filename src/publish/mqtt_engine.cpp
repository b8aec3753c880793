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
constexpr uint8_t kUnsupportedVersion = 0x84;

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
      drain_(store, std::move(done), std::chrono::seconds(std::max<int64_t>(0, cfg.MessageExpirySeconds))) {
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
  discovery_.keep(msgs, connectionNumber_.load(), [this](const std::string& t, const std::string& p) {
    {
      std::lock_guard lk(mu_);
      inbox_.push_back({t, p});
    }
    waker_.wake();
  });
}

void MqttEngine::sweep() {
  if (!discovery_.enabled()) return;
  const bool ended = discovery_.sweep(Clock::now(), [this](const std::string& t, const std::string& p) {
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
    const auto ready = mqtt::pollOnce(waker_, sock, conn_ ? conn_->interest() : mqtt::Interest{},
                                      nextWake(now));
    if (ready.woken) waker_.drain();
    // A worker that stops turning is what the agent's watchdog looks for.
    seam::reach("mqtt-worker");
    now = Clock::now();
    beat_ = now.time_since_epoch().count();
    takeInbox();
    turn(ready, now);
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

void MqttEngine::tryAddress(const Action& a, Clock::time_point now) {
  if (a.address >= endpoints_.size()) return;
  Attempt at;
  at.id = a.attempt;
  at.address = a.address;
  // The version that worked at this address before is kept; otherwise the
  // configured one, falling back within the attempt.
  at.version = known_[a.address] != Version{0} ? known_[a.address] : maxVersion_;
  attempt_ = at;
  open(now);
}

void MqttEngine::open(Clock::time_point now) {
  mqtt::SessionOptions o = sessionOptions_;
  o.version = attempt_->version;
  refusal_.reset();
  conn_ = std::make_unique<MqttConnection>(endpoints_[attempt_->address], &tls_, std::move(o),
                                           now + timing_.connectTimeout);
  fresh_ = true;
}

void MqttEngine::handle(const Event& e, Clock::time_point now) {
  switch (e.kind) {
    case Event::Kind::kConnected:
      becameUp(now);
      break;
    case Event::Kind::kRefused:
      refusal_ = e;
      break;
    case Event::Kind::kAcked:
      if (statusId_ && e.packetId == *statusId_) {
        statusId_.reset();
        statusDeadline_.reset();
        if (e.code >= 0x80) log::line("mqtt: failed to publish " + statusWord_ + " status: " + e.text);
      } else if (drain_.acked(connection_, e.packetId, e.code, e.text)) {
        if (e.code < 0x80) policy_.acknowledged(now);
      } else if (auto it = controlSent_.find(e.packetId); it != controlSent_.end()) {
        if (e.code >= 0x80) log::line("mqtt: failed to publish discovery " + it->second + ": " + e.text);
        controlSent_.erase(it);
      }
      break;
    case Event::Kind::kSubscribed:
      if (auto it = subs_.find(e.packetId); it != subs_.end()) {
        for (size_t i = 0; i < e.codes.size() && i < it->second.size(); ++i) {
          if (e.codes[i] >= 0x80) {
            log::line("mqtt: failed to subscribe to " + it->second[i] + ": " +
                      mqtt::reasonText(e.codes[i]));
          }
        }
        subs_.erase(it);
      }
      break;
    case Event::Kind::kMessage:
      if (discovery_.arrived(e.topic, e.payload, e.retained)) carryOut(policy_.haOnline(now), now);
      break;
    case Event::Kind::kClosed:
      break;
  }
}

void MqttEngine::becameUp(Clock::time_point now) {
  if (!attempt_) return;
  const Attempt a = *attempt_;
  attempt_.reset();
  known_[a.address] = a.version;
  lastFailure_.clear();
  if (closing_ != Closing::kNo) {
    // Accepted after the close was asked: end it cleanly, so the broker
    // discards the will rather than publishing it.
    conn_->session().disconnect(0, now);
    conn_->flush(now);
    conn_->close("closed");
    return;
  }
  auto actions = policy_.attemptSucceeded(a.id, static_cast<int>(a.version), now);
  connection_ = policy_.connections();
  connectionNumber_ = connection_;
  state_ = State::kConnected;
  drain_.connected(connection_);
  {
    std::lock_guard lk(mu_);
    everConnected_ = true;
  }
  cv_.notify_all();
  carryOut(actions, now);
}

void MqttEngine::connectionEnded(Clock::time_point now) {
  const std::string why = conn_->why();
  const bool opened = conn_->streamOpened();
  closedBytesOut_ += conn_->bytesOut();
  closedBytesIn_ += conn_->bytesIn();
  conn_.reset();
  if (connection_ != 0) {
    // An established connection lost.
    connection_ = 0;
    connectionNumber_ = 0;
    losses_.fetch_add(1);
    drain_.lost();
    statusId_.reset();
    statusDeadline_.reset();
    controlSent_.clear();
    subs_.clear();
    if (closing_ != Closing::kNo) {
      closing_ = Closing::kDone;
      return;
    }
    state_ = State::kReconnecting;
    log::line("mqtt: connection lost: " + why);
    carryOut(policy_.connectionLost(now), now);
    return;
  }
  if (!attempt_) return;
  Attempt a = *attempt_;
  if (closing_ != Closing::kNo) {
    attempt_.reset();
    closing_ = Closing::kDone;
    return;
  }
  // The broker was reached but did not accept this version: an older one is
  // tried at once, on a new connection, unless the address is known.
  if (opened && known_[a.address] == Version{0}) {
    const bool versionRefused =
        !refusal_ || refusal_->code == kUnsupportedVersion || refusal_->code == 1;
    if (a.version == Version::k5 && versionRefused) {
      if (toldNoFive_.insert(a.address).second) {
        log::line("mqtt: " + brokers_.serverURIs[a.address] + " does not take MQTT 5 (" + why +
                  "); using 3.1.1");
      }
      attempt_->version = Version::k311;
      return open(now);
    }
    if (a.version == Version::k311) {
      attempt_->version = Version::k31;
      return open(now);
    }
  }
  attempt_.reset();
  // Said once per change of reason rather than at every retry: a refused
  // certificate, and with 5 the broker's reason for refusing.
  const bool tellable = why.starts_with("tls handshake failed") ||
                        (refusal_ && a.version == Version::k5);
  if (tellable && why != lastFailure_) {
    lastFailure_ = why;
    log::line(refusal_ ? "mqtt: " + brokers_.serverURIs[a.address] + " refused the connection: " + why
                       : "mqtt: " + why);
  }
  carryOut(policy_.attemptFailed(a.id, now), now);
}

void MqttEngine::announce(const char* status, Clock::time_point now) {
  if (!conn_) return;
  statusWord_ = status;
  std::string payload;
  if (auto st = wire::statusPayload(payload, status, wire::unixMillis(std::chrono::system_clock::now()));
      !st) {
    log::line(std::string("mqtt: failed to marshal ") + status + " payload: " + st.error().message());
    return;
  }
  mqtt::Outgoing m;
  m.topic = statusTopic_;
  m.payload = payload;
  m.retain = true;
  const auto r = conn_->session().publish(m, now);
  if (r.refusal != mqtt::Session::Refusal::kNone) {
    log::line(std::string("mqtt: failed to publish ") + status + " status: the session refused it");
    return;
  }
  if (r.packetId == 0) return;
  statusId_ = r.packetId;
  statusDeadline_ = now + (statusWord_ == "online" ? timing_.onlineWait : timing_.offlineWait);
}

void MqttEngine::checkStatus(Clock::time_point now) {
  if (!statusDeadline_ || now < *statusDeadline_) return;
  statusDeadline_.reset();
  if (statusId_) log::line("mqtt: timeout publishing " + statusWord_ + " status");
}

void MqttEngine::send(Clock::time_point now) {
  mqtt::Session& s = conn_->session();
  while (!controls_.empty() && s.inFlight() < s.window()) {
    const Control& c = controls_.front();
    mqtt::Outgoing m;
    m.topic = c.topic;
    m.payload = c.payload;
    m.retain = true;
    const auto r = s.publish(m, now);
    if (r.refusal == mqtt::Session::Refusal::kWindowFull) break;
    if (r.refusal != mqtt::Session::Refusal::kNone) {
      log::line("mqtt: failed to publish discovery " + c.topic + ": the session refused it");
    } else if (r.packetId != 0) {
      controlSent_[r.packetId] = c.topic;
    }
    controls_.pop_front();
  }
  if (!pendingUnsubscribe_.empty()) {
    s.unsubscribe(pendingUnsubscribe_, now);
    pendingUnsubscribe_.clear();
  }
  if (closing_ == Closing::kNo) drain_.fill(s, std::chrono::system_clock::now(), now);
}

void MqttEngine::closeStep(Clock::time_point now) {
  const bool up = conn_ && conn_->phase() == MqttConnection::Phase::kUp;
  switch (closing_) {
    case Closing::kNo:
    case Closing::kDone:
      return;
    case Closing::kAsked:
      state_ = State::kClosed;
      if (up) {
        // A clean stop says so: the broker discards the will at a clean
        // disconnect, and the retained status would otherwise read "online".
        announce("offline", now);
        closing_ = Closing::kSettling;
        closeDeadline_ = now + timing_.offlineWait;
      } else if (conn_ && conn_->phase() == MqttConnection::Phase::kHandshake) {
        // The CONNECT is out: a late acceptance is ended cleanly (becameUp).
        closing_ = Closing::kSettling;
        closeDeadline_ = now + timing_.closeQuiesce;
      } else {
        if (conn_) conn_->close("closed");
        conn_.reset();
        closing_ = Closing::kDone;
      }
      return;
    case Closing::kSettling:
      if (!conn_ || conn_->ended()) {
        closing_ = Closing::kDone;
        return;
      }
      if (up) {
        // While connected, the messages under way get a moment to be
        // acknowledged, so the next start does not send them twice.
        if (now < closeDeadline_ && (statusId_ || drain_.inFlight() > 0)) return;
        if (statusId_) log::line("mqtt: timeout publishing offline status");
        statusId_.reset();
        statusDeadline_.reset();
        conn_->session().disconnect(0, now);
        conn_->flush(now);
        closing_ = Closing::kLeaving;
        closeDeadline_ = now + timing_.closeQuiesce;
        return;
      }
      if (now >= closeDeadline_) {
        conn_->close("closed");
        conn_.reset();
        closing_ = Closing::kDone;
      }
      return;
    case Closing::kLeaving:
      if (conn_ && !conn_->ended() && !conn_->session().output().empty() && now < closeDeadline_) {
        return;
      }
      if (conn_) conn_->close("closed");
      conn_.reset();
      closing_ = Closing::kDone;
      return;
  }
}

}  // namespace kavro::publish
