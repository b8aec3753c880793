// One network connection to a broker with its MQTT session on top: opens
// the stream, sends the CONNECT, and from then on moves bytes between the
// stream and the session. It does no waiting of its own: its owner polls
// socket() for interest() and calls advance() with what poll saw, and
// flush() after handing the session more to send.
//
// A connection ends (ended() true, why() in words) when the stream fails or
// closes, when the session ends (a refusal, a protocol error, the keep-alive,
// the broker's DISCONNECT), or when the handshake is not done by the
// deadline. The session's events, the CONNACK's included, are taken with
// takeEvents().
//
// Not thread-safe: one owner thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mqtt/session.h"
#include "mqtt/transport.h"

namespace kavro::publish {

class MqttConnection {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Phase {
    kOpening,    // the stream's connect and handshakes
    kHandshake,  // CONNECT sent, no CONNACK yet
    kUp,         // accepted
    kEnded,
  };

  // `tls` must outlive the connection. The deadline bounds the stream's
  // opening and the MQTT handshake together.
  MqttConnection(const mqtt::Endpoint& endpoint, const mqtt::TlsOptions* tls,
                 mqtt::SessionOptions session, Clock::time_point deadline);

  // The first step at once; then whenever poll saw the socket ready, or at
  // nextDeadline().
  void advance(const mqtt::Readiness& ready, Clock::time_point now);
  // Writes what the session has to send, as far as the stream takes it.
  void flush(Clock::time_point now);
  // Ends it: politely when up (the caller has had the session write its
  // DISCONNECT), at once otherwise.
  void close(const std::string& why);

  Phase phase() const { return phase_; }
  bool ended() const { return phase_ == Phase::kEnded; }
  // Whether the stream itself was ever open (a failure before that is one of
  // reaching the broker, not of MQTT).
  bool streamOpened() const { return streamOpened_; }
  const std::string& why() const { return why_; }
  mqtt::Session& session() { return session_; }
  std::vector<mqtt::Event> takeEvents();

  mqtt::SocketHandle socket() const;
  mqtt::Interest interest() const;
  std::optional<Clock::time_point> nextDeadline() const;
  // Bytes written and read since it opened (benchmarks).
  uint64_t bytesOut() const { return bytesOut_; }
  uint64_t bytesIn() const { return bytesIn_; }

 private:
  void end(std::string why);
  void readAll(Clock::time_point now);
  void collect();

  std::unique_ptr<mqtt::Stream> stream_;
  mqtt::Session session_;
  const Clock::time_point deadline_;
  Phase phase_ = Phase::kOpening;
  bool streamOpened_ = false;
  bool wantWrite_ = false;  // the stream took only part of the output
  std::string why_;
  std::vector<mqtt::Event> events_;
  uint64_t bytesOut_ = 0;
  uint64_t bytesIn_ = 0;
};

}  // namespace kavro::publish
