// What the engine sends besides the connection's handshake: the status,
// discovery documents and the backlog, and the order of a clean close.
#include "core/log.h"
#include "publish/mqtt_engine.h"
#include "wire/encode.h"

namespace kavro::publish {

void MqttEngine::announce(const char* status, Clock::time_point now) {
  if (!conn_) return;
  statusWord_ = status;
  std::string payload;
  if (auto st =
          wire::statusPayload(payload, status, wire::unixMillis(std::chrono::system_clock::now()));
      !st) {
    log::line(std::string("mqtt: failed to marshal ") + status +
              " payload: " + st.error().message());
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
