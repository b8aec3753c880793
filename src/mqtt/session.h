// One MQTT connection as the client sees it, without any I/O: bytes and the
// time go in, bytes to send and events come out. A session lives for one
// network connection; the next connection gets a new one, so nothing of an
// earlier connection (packet identifiers, topic aliases, the window) can
// leak into it.
//
// What it owns:
//  - the CONNECT (with the will, credentials, keep-alive; in 5 a session
//    expiry of 0 and the largest packet the agent takes) and the CONNACK,
//    with what the broker allows in 5: Maximum Packet Size, Receive Maximum,
//    Topic Alias Maximum, Server Keep Alive, Retain Available, Maximum QoS;
//  - packet identifiers, the QoS 1 messages under way and a window no larger
//    than the broker's Receive Maximum;
//  - keep-alive from the times it is given: a PINGREQ once nothing was sent
//    or received for the keep-alive, and the connection counted as lost when
//    its PINGRESP has not come within the ping timeout;
//  - topic aliases (5 only): up to the broker's maximum; a topic keeps its
//    alias while it is in use, and an alias whose topic has gone unused for
//    kAliasIdle is given to the next new topic, least recently used first.
//    A message sent again (dup) always carries its full topic;
//  - the broker's incoming messages (QoS 0 and 1, acknowledged here), its
//    acknowledgements, SUBACKs and, in 5, its DISCONNECT;
//  - anything malformed from the broker: a protocol error that ends the
//    session with words (in 5 after a DISCONNECT with the reason), never a
//    crash.
//
// Not thread-safe: one owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mqtt/packets.h"

namespace kavro::mqtt {

using Clock = std::chrono::steady_clock;

struct SessionOptions {
  Version version = Version::k311;
  std::string clientId;
  std::chrono::seconds keepAlive{30};
  std::chrono::milliseconds pingTimeout{10'000};
  std::optional<Will> will;
  std::optional<std::string> username;
  std::optional<std::string> password;
  // The largest packet taken from the broker (announced in 5).
  uint32_t maxIncoming = 1 << 20;
  // QoS 1 messages under way at most, whatever the broker allows.
  uint16_t window = 512;
  // Topic aliases the agent uses at most (5), whatever the broker allows.
  uint16_t maxAliases = 1024;
};

// What the broker allows on this connection, from its CONNACK (defaults
// where it said nothing).
struct BrokerLimits {
  uint32_t maximumPacketSize = kMaxRemainingLength + 5;
  uint16_t receiveMaximum = 65'535;
  uint16_t topicAliasMaximum = 0;
  bool retainAvailable = true;
  uint8_t maximumQos = 1;
  std::optional<std::string> assignedClientId;
};

struct Event {
  enum class Kind {
    kConnected,   // CONNACK accepted
    kRefused,     // CONNACK refused: `code`, `text`; the session is over
    kAcked,       // PUBACK: `packetId`; `code` >= 0x80 (5) means refused, with `text`
    kSubscribed,  // SUBACK: `packetId`, `codes`
    kMessage,     // an application message: `topic`, `payload`, `retained`
    kClosed,      // the session is over: `text` says why (a protocol error, the
                  // keep-alive, the broker's DISCONNECT with `code`)
  };
  Kind kind = Kind::kClosed;
  uint16_t packetId = 0;
  uint8_t code = 0;
  std::string text;
  std::string topic;
  std::string payload;
  bool retained = false;
  std::vector<uint8_t> codes;
};

// An application message to send.
struct Outgoing {
  std::string_view topic;
  std::string_view payload;
  uint8_t qos = 1;
  bool retain = false;
  bool dup = false;                       // sent before, on an earlier connection
  std::optional<uint32_t> messageExpiry;  // 5 only
};

class Session {
 public:
  enum class State { kIdle, kConnecting, kConnected, kClosed };

  // A topic alias unused this long may go to another topic.
  static constexpr Clock::duration kAliasIdle = std::chrono::minutes(5);

  explicit Session(SessionOptions opts);

  // Queues the CONNECT.
  void start(Clock::time_point now);
  // Bytes that came from the broker, in order.
  void receive(std::string_view bytes, Clock::time_point now);
  // Lets time pass: keep-alive.
  void tick(Clock::time_point now);

  enum class Refusal {
    kNone,
    kNotConnected,
    kWindowFull,  // wait for an acknowledgement
    kTooLarge,    // larger than the broker takes: never sendable on this broker
    kInvalid,     // the topic or the QoS cannot be sent at all
  };
  struct PublishResult {
    Refusal refusal = Refusal::kNone;
    uint16_t packetId = 0;  // QoS 1
    size_t size = 0;        // the packet's size, also when too large
  };
  PublishResult publish(const Outgoing& m, Clock::time_point now);
  // The packet identifier of the SUBSCRIBE, or nullopt when not connected.
  std::optional<uint16_t> subscribe(const std::vector<std::string>& filters, uint8_t qos,
                                    Clock::time_point now);
  std::optional<uint16_t> unsubscribe(const std::vector<std::string>& filters,
                                      Clock::time_point now);
  // A clean end: DISCONNECT (in 5 with `code`), and the session is closed.
  void disconnect(uint8_t code, Clock::time_point now);

  // Bytes to write, and how many were written.
  const std::string& output() const { return out_; }
  void written(size_t n);
  std::vector<Event> takeEvents();

  State state() const { return state_; }
  Version version() const { return opts_.version; }
  const BrokerLimits& limits() const { return limits_; }
  std::chrono::seconds keepAlive() const { return keepAlive_; }
  // QoS 1 messages of ours not yet acknowledged (status and discovery included).
  size_t inFlight() const { return inFlight_.size(); }
  // The window: the smaller of ours and the broker's Receive Maximum.
  size_t window() const;
  // When tick() next has something to do.
  std::optional<Clock::time_point> nextDeadline() const;

 private:
  void handle(const Frame& f);
  void onConnAck(const Frame& f);
  void onPublish(const Frame& f);
  void protocolError(const std::string& why, uint8_t code);
  void close(std::string why, uint8_t code = 0);
  void sent(Clock::time_point now) { lastSent_ = now; }
  uint16_t nextPacketId();
  std::optional<uint16_t> aliasFor(std::string_view topic, Clock::time_point now, bool& known);

  SessionOptions opts_;
  State state_ = State::kIdle;
  BrokerLimits limits_;
  std::chrono::seconds keepAlive_;
  std::string out_;
  std::string in_;
  std::vector<Event> events_;
  Clock::time_point lastSent_{}, lastReceived_{};
  std::optional<Clock::time_point> pingSent_;
  uint16_t lastId_ = 0;
  std::unordered_map<uint16_t, bool> inFlight_;  // ours; value unused
  std::unordered_map<uint16_t, bool> pendingSubs_;

  // Topic aliases: topic -> alias, and the topics in order of last use.
  struct Alias {
    uint16_t alias;
    Clock::time_point lastUse;
    std::list<std::string>::iterator order;
  };
  struct TopicHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Alias, TopicHash, std::equal_to<>> aliases_;
  std::list<std::string> aliasOrder_;  // least recently used first
};

}  // namespace kavro::mqtt
