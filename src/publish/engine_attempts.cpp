// The engine's attempts and connections: each attempt over the version the
// address is known to take, or the configured one falling back to older
// ones on a new connection; what the broker says; a connection's end.
#include "core/log.h"
#include "publish/mqtt_engine.h"

namespace kavro::publish {

namespace {

using Action = ConnectionPolicy::Action;
using mqtt::Event;
using mqtt::Version;
constexpr uint8_t kUnsupportedVersion = 0x84;

}  // namespace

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
        if (e.code >= 0x80)
          log::line("mqtt: failed to publish " + statusWord_ + " status: " + e.text);
      } else if (drain_.acked(connection_, e.packetId, e.code, e.text)) {
        if (e.code < 0x80) policy_.acknowledged(now);
      } else if (auto it = controlSent_.find(e.packetId); it != controlSent_.end()) {
        if (e.code >= 0x80)
          log::line("mqtt: failed to publish discovery " + it->second + ": " + e.text);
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
  const bool tellable =
      why.starts_with("tls handshake failed") || (refusal_ && a.version == Version::k5);
  if (tellable && why != lastFailure_) {
    lastFailure_ = why;
    log::line(refusal_
                  ? "mqtt: " + brokers_.serverURIs[a.address] + " refused the connection: " + why
                  : "mqtt: " + why);
  }
  carryOut(policy_.attemptFailed(a.id, now), now);
}

}  // namespace kavro::publish
