#include "publish/mqtt_session.h"

#include "core/log.h"
#include "core/test_seam.h"
#include "publish/backoff.h"
#include "wire/encode.h"

namespace kavro::publish {

namespace {

using Clock = std::chrono::steady_clock;
using Action = ConnectionPolicy::Action;
constexpr const char* kNoServers = "no servers defined to connect to";

bool tlsUri(const std::string& uri) { return uri.starts_with("ssl://") || uri.starts_with("wss://"); }

}  // namespace

void CompletionWaiter::reset() {
  std::lock_guard lk(mu);
  done = false;
  why.clear();
}

void CompletionWaiter::completed(int, bool success, int, const std::string& error) {
  {
    std::lock_guard lk(mu);
    done = true;
    ok = success;
    why = error;
  }
  cv.notify_all();
}

bool CompletionWaiter::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, limit, [this] { return done; });
}

MqttSession::MqttSession(const config::Config& cfg, const MqttTiming& timing, BrokerList brokers,
                         std::string offlinePayload)
    : statusTopic_(wire::renderStatusTopic(cfg.StatusTopic, cfg.Host)),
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
}

MqttSession::~MqttSession() {
  close(nullptr);
  client_.reset();  // after this the library calls nothing of ours
}

std::optional<std::string> MqttSession::giveUp(const std::string& why) {
  state_ = State::kClosed;
  log::line("mqtt: initial connect failed: " + why);
  return std::nullopt;
}

std::optional<std::string> MqttSession::start(const config::Config& cfg) {
  if (addr_.kind == BrokerAddress::Kind::kUnparsable) return giveUp(kNoServers);
  // An unsupported address keeps the first connection "under way" for good:
  // every attempt would fail at once, and nothing else is observable.
  if (addr_.kind != BrokerAddress::Kind::kOk) return std::nullopt;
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
  return std::nullopt;
}

void MqttSession::run(Hooks hooks, bool reportAfter) {
  if (!client_) return;
  hooks_ = std::move(hooks);
  worker_ = std::thread([this, reportAfter] { loop(reportAfter); });
}

bool MqttSession::waitConnected(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [this] { return everConnected_; });
}

bool MqttSession::everConnected() {
  std::lock_guard lk(mu_);
  return everConnected_;
}

void MqttSession::close(const std::function<void(bool)>& beforeOffline) {
  State was;
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    closing_ = true;
    was = state_.exchange(State::kClosed);
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  const bool up = was == State::kConnected;
  if (beforeOffline) beforeOffline(up);
  if (!client_ || !up) return;
  announceOffline();
  // A clean DISCONNECT makes the broker discard the will.
  closeWaiter_.reset();
  if (client_->disconnect(static_cast<int>(timing_.closeQuiesce.count()), &closeWaiter_)) {
    closeWaiter_.waitFor(timing_.closeQuiesce + std::chrono::milliseconds(50));
  }
}

DiscoveryKeeper::Send MqttSession::sender() {
  return [this](const std::string& topic, const std::string& payload) {
    if (auto st = client_->publish(topic, payload, 1, true, nullptr); !st) {
      log::line("mqtt: failed to publish discovery " + topic + ": " + st.error().message());
    }
  };
}

// --- the client's threads ---------------------------------------------------

void MqttSession::attemptSucceeded(uint64_t attempt, int version) {
  {
    std::lock_guard lk(mu_);
    if (!closing_) return post({Event::Kind::kSucceeded, attempt, version});
  }
  // The attempt outlived the close: end it cleanly so the will is discarded.
  (void)client_->disconnect(0, nullptr);
}

void MqttSession::attemptFailed(uint64_t attempt, int, const std::string&) {
  std::lock_guard lk(mu_);
  post({Event::Kind::kFailed, attempt, 0});
}

void MqttSession::connectionLost(const std::string& cause) {
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    // The library may report one loss twice; it is counted once.
    if (state_.exchange(State::kReconnecting) == State::kConnected) losses_.fetch_add(1);
    connection_ = 0;
    post({Event::Kind::kLost, 0, 0});
  }
  if (hooks_.lost) hooks_.lost();
  // The library gives no reason for a connection that the peer or the
  // network closed.
  log::line("mqtt: connection lost: " + (cause.empty() ? std::string("connection closed") : cause));
}

void MqttSession::messageArrived(std::string_view topic, std::string_view payload, bool retained) {
  if (!discovery_.arrived(topic, payload, retained)) return;
  std::lock_guard lk(mu_);
  post({Event::Kind::kHaOnline, 0, 0});
}

void MqttSession::acknowledged() {
  if (acknowledged_.exchange(true)) return;
  std::lock_guard lk(mu_);
  post({Event::Kind::kAcknowledged, 0, 0});
}

void MqttSession::post(Event e) {
  events_.push_back(e);
  cv_.notify_all();
}

// --- the worker ---------------------------------------------------------------

void MqttSession::loop(bool reportAfter) {
  const auto started = Clock::now();
  beat_ = started.time_since_epoch().count();
  carryOut(policy_.start(started));
  std::unique_lock lk(mu_);
  while (!closing_) {
    auto wake = Clock::now() + std::chrono::seconds(1);
    if (auto t = policy_.timer()) wake = std::min(wake, *t);
    if (deferred_) wake = std::min(wake, settledAt_);
    cv_.wait_until(lk, wake, [this] { return closing_ || !events_.empty(); });
    if (closing_) break;
    std::deque<Event> events;
    events.swap(events_);
    const bool connectedOnce = everConnected_;
    lk.unlock();
    // A worker that stops turning is what the agent's watchdog looks for.
    seam::reach("mqtt-worker");
    beat_ = Clock::now().time_since_epoch().count();
    for (const Event& e : events) handle(e);
    const auto now = Clock::now();
    if (auto t = policy_.timer(); t && now >= *t) carryOut(policy_.timerDue(now));
    if (deferred_ && now >= settledAt_) tryAddress(*std::exchange(deferred_, std::nullopt));
    if (attemptUnderWay_ != 0 && now >= attemptDeadline_) {
      carryOut(policy_.attemptFailed(std::exchange(attemptUnderWay_, 0), now));
    }
    checkOnline(now);
    if (reportAfter && !connectedOnce && now - started >= timing_.initialWait) {
      reportAfter = false;
      if (!everConnected()) log::line("mqtt: initial connect timeout");
    }
    lk.lock();
  }
}

void MqttSession::handle(const Event& e) {
  const auto now = Clock::now();
  switch (e.kind) {
    case Event::Kind::kSucceeded: {
      if (e.attempt == attemptUnderWay_) attemptUnderWay_ = 0;
      auto actions = policy_.attemptSucceeded(e.attempt, e.version, now);
      const bool up = policy_.state() == State::kConnected;
      if (up) {
        acknowledged_ = false;
        std::lock_guard lk(mu_);
        everConnected_ = true;
        state_ = State::kConnected;
        connection_ = policy_.connections();
      }
      tls_.connected();
      cv_.notify_all();  // the owner's wait for the first connection
      carryOut(actions);
      if (up && hooks_.connected) hooks_.connected();
      break;
    }
    case Event::Kind::kFailed:
      if (e.attempt == attemptUnderWay_) attemptUnderWay_ = 0;
      carryOut(policy_.attemptFailed(e.attempt, now));
      break;
    case Event::Kind::kLost:
      settledAt_ = now + timing_.lossSettle;
      carryOut(policy_.connectionLost(now));
      break;
    case Event::Kind::kHaOnline:
      carryOut(policy_.haOnline(now));
      break;
    case Event::Kind::kAcknowledged:
      policy_.acknowledged(now);
      break;
  }
}

void MqttSession::carryOut(const std::vector<Action>& actions) {
  for (const auto& a : actions) {
    switch (a.kind) {
      case Action::Kind::kTry:
        tryAddress(a);
        break;
      case Action::Kind::kWait:
        // A whole pass over the list failed: say why when it was TLS.
        tls_.diagnose(brokers_, timing_.tlsProbeWait);
        break;
      case Action::Kind::kAnnounceOnline:
        announceOnline();
        break;
      case Action::Kind::kSubscribe:
        for (const auto& topic : discovery_.subscriptions(Clock::now())) {
          if (auto st = client_->subscribe(topic, 1); !st) {
            log::line("mqtt: failed to subscribe to " + topic + ": " + st.error().message());
          }
        }
        break;
      case Action::Kind::kResendDiscovery:
        discovery_.resend(policy_.connections(), a.all, sender());
        break;
      case Action::Kind::kDisconnect:
        (void)client_->disconnect(0, nullptr);
        break;
      case Action::Kind::kSameIdHint:
        log::line(
            "mqtt: the broker closes the connection right after accepting it; another client may "
            "be using the client id " +
            clientId_ + " (set client_id or host)");
        break;
    }
  }
}

void MqttSession::tryAddress(const Action& a) {
  const auto now = Clock::now();
  if (now < settledAt_) {
    // The library is still winding down the lost connection: a connect
    // handed over now can be dropped by it without a word.
    deferred_ = a;
    return;
  }
  // An attempt whose outcome never comes would hold the connection down for
  // good: past the library's own bound it counts as failed.
  attemptDeadline_ = now + std::chrono::seconds(settings_.connectTimeoutSeconds) +
                     std::chrono::seconds(5);
  attemptUnderWay_ = a.attempt;
  const std::string& uri =
      brokers_.serverURIs.empty() ? addr_.serverURI : brokers_.serverURIs[a.address];
  settings_.useTls = tlsUri(uri);
  if (!client_->connect(uri, a.mqttVersion, a.attempt, settings_)) {
    carryOut(policy_.attemptFailed(a.attempt, Clock::now()));
  }
}

void MqttSession::announceOnline() {
  std::string payload;
  if (auto st = wire::statusPayload(payload, "online",
                                    wire::unixMillis(std::chrono::system_clock::now()));
      !st) {
    log::line("mqtt: failed to marshal online payload: " + st.error().message());
    return;
  }
  statusWaiter_.reset();
  if (auto st = client_->publish(statusTopic_, payload, 1, true, &statusWaiter_); !st) {
    log::line("mqtt: failed to publish online status: " + st.error().message());
    return;
  }
  onlineDeadline_ = Clock::now() + timing_.onlineWait;
}

// The announcement's outcome, once it is known.
void MqttSession::checkOnline(Clock::time_point now) {
  if (!onlineDeadline_) return;
  std::lock_guard lk(statusWaiter_.mu);
  if (statusWaiter_.done) {
    if (!statusWaiter_.ok) log::line("mqtt: failed to publish online status: " + statusWaiter_.why);
    onlineDeadline_.reset();
  } else if (now >= *onlineDeadline_) {
    log::line("mqtt: timeout publishing online status");
    onlineDeadline_.reset();
  }
}

// A clean stop says so: the broker discards the will at a clean disconnect,
// and the retained status would otherwise read "online" for good.
void MqttSession::announceOffline() {
  std::string payload;
  if (!wire::statusPayload(payload, "offline",
                           wire::unixMillis(std::chrono::system_clock::now()))) {
    return;
  }
  statusWaiter_.reset();
  if (auto st = client_->publish(statusTopic_, payload, 1, true, &statusWaiter_); !st) {
    log::line("mqtt: failed to publish offline status: " + st.error().message());
  } else if (!statusWaiter_.waitFor(timing_.offlineWait)) {
    log::line("mqtt: timeout publishing offline status");
  } else if (!statusWaiter_.ok) {
    log::line("mqtt: failed to publish offline status: " + statusWaiter_.why);
  }
}

}  // namespace kavro::publish
