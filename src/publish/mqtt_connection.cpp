#include "publish/mqtt_connection.h"

#include <array>

namespace kavro::publish {

using mqtt::IoStatus;

MqttConnection::MqttConnection(const mqtt::Endpoint& endpoint, const mqtt::TlsOptions* tls,
                               mqtt::SessionOptions session, Clock::time_point deadline)
    : session_(std::move(session)), deadline_(deadline) {
  auto stream = mqtt::openStream(endpoint, tls, deadline);
  if (!stream) {
    end(stream.error().message());
    return;
  }
  stream_ = std::move(*stream);
}

void MqttConnection::end(std::string why) {
  if (phase_ == Phase::kEnded) return;
  phase_ = Phase::kEnded;
  why_ = std::move(why);
  if (stream_) stream_->close();
  collect();
}

void MqttConnection::close(const std::string& why) {
  if (phase_ != Phase::kEnded) end(why);
}

void MqttConnection::collect() {
  for (auto& e : session_.takeEvents()) events_.push_back(std::move(e));
}

std::vector<mqtt::Event> MqttConnection::takeEvents() { return std::exchange(events_, {}); }

mqtt::SocketHandle MqttConnection::socket() const {
  return stream_ && phase_ != Phase::kEnded ? stream_->socket() : mqtt::kNoSocket;
}

mqtt::Interest MqttConnection::interest() const {
  if (!stream_ || phase_ == Phase::kEnded) return {};
  if (phase_ == Phase::kOpening) return stream_->interest();
  mqtt::Interest i = stream_->interest();
  i.read = true;
  i.write = i.write || wantWrite_ || !session_.output().empty();
  return i;
}

std::optional<MqttConnection::Clock::time_point> MqttConnection::nextDeadline() const {
  switch (phase_) {
    case Phase::kOpening:
    case Phase::kHandshake:
      return deadline_;
    case Phase::kUp:
      return session_.nextDeadline();
    case Phase::kEnded:
      return std::nullopt;
  }
  return std::nullopt;
}

void MqttConnection::advance(const mqtt::Readiness& ready, Clock::time_point now) {
  if (phase_ == Phase::kOpening) {
    const mqtt::IoResult r = stream_->step(now);
    if (r.status == IoStatus::kWouldBlock) return;
    if (r.status != IoStatus::kOk) return end(r.error);
    streamOpened_ = true;
    phase_ = Phase::kHandshake;
    session_.start(now);
    flush(now);
    if (phase_ == Phase::kEnded) return;
  }
  if (phase_ == Phase::kEnded) return;
  // Read whether or not poll was asked about reading: the owner may have
  // let acknowledgements gather in the socket.
  readAll(now);
  if (phase_ == Phase::kEnded) return;
  session_.tick(now);
  collect();
  // Whatever the session still wanted to say (a PUBACK, a PINGREQ, a
  // DISCONNECT with its reason) goes out before a session that ended closes.
  if (ready.writable || !session_.output().empty()) flush(now);
  if (phase_ == Phase::kEnded) return;
  if (session_.state() == mqtt::Session::State::kClosed) {
    for (const auto& e : events_) {
      if (e.kind == mqtt::Event::Kind::kClosed || e.kind == mqtt::Event::Kind::kRefused) {
        return end(e.text);
      }
    }
    return end("connection closed");
  }
  if (phase_ == Phase::kHandshake && now >= deadline_) {
    end("no CONNACK from the broker in time");
  }
}

void MqttConnection::readAll(Clock::time_point now) {
  std::array<char, 16 * 1024> buf;
  // Bounded: a broker that sends without pause cannot keep the thread here.
  for (int rounds = 0; rounds < 64; ++rounds) {
    const mqtt::IoResult r = stream_->read(buf.data(), buf.size());
    if (r.status == IoStatus::kWouldBlock) return;
    if (r.status == IoStatus::kClosed) {
      collect();
      return end(r.error.empty() ? "connection closed" : r.error);
    }
    if (r.status == IoStatus::kError) {
      collect();
      return end(r.error);
    }
    bytesIn_ += r.bytes;
    session_.receive(std::string_view(buf.data(), r.bytes), now);
    if (session_.state() == mqtt::Session::State::kConnected && phase_ == Phase::kHandshake) {
      phase_ = Phase::kUp;
    }
    if (session_.state() == mqtt::Session::State::kClosed) return;
    // Until the stream has nothing more: a TLS stream hands out one record
    // at a time, and a broker sends each acknowledgement in a record of its
    // own.
  }
}

void MqttConnection::flush(Clock::time_point now) {
  (void)now;
  if (!stream_ || phase_ == Phase::kOpening || phase_ == Phase::kEnded) return;
  wantWrite_ = false;
  if (session_.output().empty() && stream_->interest().write) {
    // The stream has something of its own to send (a WebSocket pong or
    // close reply, the rest of a frame): an empty write lets it.
    const mqtt::IoResult r = stream_->write({});
    if (r.status == IoStatus::kWouldBlock) wantWrite_ = true;
    if (r.status == IoStatus::kError || r.status == IoStatus::kClosed) {
      collect();
      return end(r.error.empty() ? "connection closed" : r.error);
    }
    return;
  }
  while (!session_.output().empty()) {
    const mqtt::IoResult r = stream_->write(session_.output());
    if (r.status == IoStatus::kWouldBlock) {
      wantWrite_ = true;
      return;
    }
    if (r.status != IoStatus::kOk) {
      collect();
      return end(r.error.empty() ? "connection closed" : r.error);
    }
    bytesOut_ += r.bytes;
    session_.written(r.bytes);
  }
}

}  // namespace kavro::publish
