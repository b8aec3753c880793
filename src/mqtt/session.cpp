#include "mqtt/session.h"

#include <algorithm>

#include "mqtt/bytes.h"

namespace kavro::mqtt {

namespace {

constexpr uint8_t kMalformed = 0x81;
constexpr uint8_t kProtocolError = 0x82;
constexpr uint8_t kKeepAliveTimeout = 0x8D;
constexpr uint8_t kTopicAliasInvalid = 0x94;
constexpr uint8_t kQosNotSupported = 0x9B;

// The log's words for the keep-alive, kept as they have always read.
constexpr const char* kPingLost = "pingresp not received, disconnecting";

Event event(Event::Kind kind) {
  Event e;
  e.kind = kind;
  return e;
}

std::string withReason(const std::string& text, uint8_t code, const Properties& props) {
  std::string out = text + reasonText(code);
  if (props.reasonString && !props.reasonString->empty()) out += " (" + *props.reasonString + ")";
  return out;
}

}  // namespace

Session::Session(SessionOptions opts) : opts_(std::move(opts)), keepAlive_(opts_.keepAlive) {}

void Session::start(Clock::time_point now) {
  if (state_ != State::kIdle) return;
  Connect c;
  c.version = opts_.version;
  c.clientId = opts_.clientId;
  c.cleanStart = true;
  c.keepAlive = static_cast<uint16_t>(std::clamp<int64_t>(opts_.keepAlive.count(), 0, 65'535));
  c.will = opts_.will;
  c.username = opts_.username;
  // A password goes only with a user name (5 would take one alone; the
  // configuration's rule is the same for every version).
  if (opts_.username) c.password = opts_.password;
  if (opts_.version == Version::k5) {
    c.props.sessionExpiry = 0;
    c.props.maximumPacketSize = opts_.maxIncoming;
  }
  encode(out_, c);
  state_ = State::kConnecting;
  lastSent_ = lastReceived_ = now;
}

void Session::receive(std::string_view bytes, Clock::time_point now) {
  if (state_ == State::kClosed || state_ == State::kIdle) return;
  lastReceived_ = now;
  in_.append(bytes);
  size_t at = 0;
  while (state_ != State::kClosed) {
    auto frame = nextFrame(std::string_view(in_).substr(at), opts_.maxIncoming);
    if (!frame) {
      protocolError(frame.error().message(), kMalformed);
      break;
    }
    if (!*frame) break;
    handle(**frame);
    at += (*frame)->size;
  }
  in_.erase(0, at);
}

void Session::handle(const Frame& f) {
  const Version v = opts_.version;
  if (state_ == State::kConnecting && f.type != PacketType::kConnAck) {
    return protocolError("a packet before CONNACK", kProtocolError);
  }
  switch (f.type) {
    case PacketType::kConnAck:
      if (state_ != State::kConnecting) return protocolError("a second CONNACK", kProtocolError);
      return onConnAck(f);
    case PacketType::kPublish:
      return onPublish(f);
    case PacketType::kPubAck: {
      auto a = decodeAck(f, v);
      if (!a) return protocolError(a.error().message(), kMalformed);
      if (inFlight_.erase(a->packetId) == 0) {
        return protocolError(
            "PUBACK for packet " + std::to_string(a->packetId) + ", which is not under way",
            kProtocolError);
      }
      Event e = event(Event::Kind::kAcked);
      e.packetId = a->packetId;
      e.code = a->code;
      if (a->code >= 0x80) e.text = withReason("", a->code, a->props);
      events_.push_back(std::move(e));
      return;
    }
    case PacketType::kSubAck: {
      auto a = decodeSubAck(f, v);
      if (!a) return protocolError(a.error().message(), kMalformed);
      if (pendingSubs_.erase(a->packetId) == 0) {
        return protocolError("SUBACK for an unknown packet", kProtocolError);
      }
      Event e = event(Event::Kind::kSubscribed);
      e.packetId = a->packetId;
      e.codes = std::move(a->codes);
      events_.push_back(std::move(e));
      return;
    }
    case PacketType::kUnsubAck: {
      auto a = decodeUnsubAck(f, v);
      if (!a) return protocolError(a.error().message(), kMalformed);
      if (pendingSubs_.erase(a->packetId) == 0) {
        return protocolError("UNSUBACK for an unknown packet", kProtocolError);
      }
      return;
    }
    case PacketType::kPingResp:
      if (auto st = decodeEmpty(f); !st) return protocolError(st.error().message(), kMalformed);
      pingSent_.reset();
      return;
    case PacketType::kDisconnect: {
      if (v != Version::k5) return protocolError("DISCONNECT from the broker", kProtocolError);
      auto d = decodeDisconnect(f, v);
      if (!d) return protocolError(d.error().message(), kMalformed);
      return close(withReason("the broker disconnected: ", d->code, d->props), d->code);
    }
    default:
      // PUBREC and PUBREL belong to QoS 2, which the agent never asks for.
      return protocolError("unexpected packet of type " + std::to_string(static_cast<int>(f.type)),
                           kProtocolError);
  }
}

void Session::onConnAck(const Frame& f) {
  auto a = decodeConnAck(f, opts_.version);
  if (!a) return protocolError(a.error().message(), kMalformed);
  if (a->code != 0) {
    Event e = event(Event::Kind::kRefused);
    e.code = a->code;
    const bool old = opts_.version != Version::k5 || a->oldForm;
    e.text = old ? reasonText(a->code, true) : withReason("", a->code, a->props);
    events_.push_back(std::move(e));
    state_ = State::kClosed;
    return;
  }
  if (a->oldForm) return protocolError("a CONNACK of 3.1.1 accepting version 5", kProtocolError);
  const Properties& p = a->props;
  if (p.maximumPacketSize) limits_.maximumPacketSize = *p.maximumPacketSize;
  if (p.receiveMaximum) limits_.receiveMaximum = *p.receiveMaximum;
  if (p.topicAliasMaximum) limits_.topicAliasMaximum = *p.topicAliasMaximum;
  if (p.retainAvailable) limits_.retainAvailable = *p.retainAvailable != 0;
  if (p.maximumQos) limits_.maximumQos = *p.maximumQos;
  limits_.assignedClientId = p.assignedClientId;
  if (p.serverKeepAlive) keepAlive_ = std::chrono::seconds(*p.serverKeepAlive);
  state_ = State::kConnected;
  events_.push_back(event(Event::Kind::kConnected));
}

void Session::onPublish(const Frame& f) {
  auto p = decodePublish(f, opts_.version);
  if (!p) return protocolError(p.error().message(), kMalformed);
  // The agent subscribes at QoS 1 at most and takes no aliases from the broker.
  if (p->qos > 1) return protocolError("a QoS 2 message", kQosNotSupported);
  if (p->props.topicAlias)
    return protocolError("a topic alias from the broker", kTopicAliasInvalid);
  if (p->qos == 1) {
    Ack ack;
    ack.packetId = p->packetId;
    encodeAck(out_, PacketType::kPubAck, ack, opts_.version);
  }
  Event e = event(Event::Kind::kMessage);
  e.topic = std::string(p->topic);
  e.payload = std::string(p->payload);
  e.retained = p->retain;
  events_.push_back(std::move(e));
}

void Session::protocolError(const std::string& why, uint8_t code) {
  if (state_ == State::kClosed) return;
  // In 5 the broker is told why before the connection ends.
  if (opts_.version == Version::k5 && state_ == State::kConnected) {
    encode(out_, Disconnect{code, {}}, opts_.version);
  }
  close("protocol error: " + why, code);
}

void Session::close(std::string why, uint8_t code) {
  state_ = State::kClosed;
  Event e = event(Event::Kind::kClosed);
  e.text = std::move(why);
  e.code = code;
  events_.push_back(std::move(e));
}

void Session::tick(Clock::time_point now) {
  if (state_ != State::kConnected || keepAlive_.count() == 0) return;
  if (pingSent_) {
    if (now - *pingSent_ >= opts_.pingTimeout) {
      if (opts_.version == Version::k5)
        encode(out_, Disconnect{kKeepAliveTimeout, {}}, opts_.version);
      close(kPingLost, kKeepAliveTimeout);
    }
    return;
  }
  if (now - lastSent_ >= keepAlive_ || now - lastReceived_ >= keepAlive_) {
    encodePingReq(out_);
    pingSent_ = now;
    sent(now);
  }
}

std::optional<Clock::time_point> Session::nextDeadline() const {
  if (state_ != State::kConnected || keepAlive_.count() == 0) return std::nullopt;
  if (pingSent_) return *pingSent_ + opts_.pingTimeout;
  return std::min(lastSent_, lastReceived_) + keepAlive_;
}

size_t Session::window() const { return std::min<size_t>(opts_.window, limits_.receiveMaximum); }

uint16_t Session::nextPacketId() {
  // Identifiers still under way are skipped; the window keeps far fewer in
  // use than there are identifiers.
  do {
    lastId_ = static_cast<uint16_t>(lastId_ == 65'535 ? 1 : lastId_ + 1);
  } while (inFlight_.contains(lastId_) || pendingSubs_.contains(lastId_));
  return lastId_;
}

std::optional<uint16_t> Session::aliasFor(std::string_view topic, Clock::time_point now,
                                          bool& known) {
  known = false;
  const uint16_t max = std::min(limits_.topicAliasMaximum, opts_.maxAliases);
  if (opts_.version != Version::k5 || max == 0 || topic.empty()) return std::nullopt;
  if (auto it = aliases_.find(topic); it != aliases_.end()) {
    known = true;
    it->second.lastUse = now;
    aliasOrder_.splice(aliasOrder_.end(), aliasOrder_, it->second.order);
    return it->second.alias;
  }
  uint16_t alias;
  if (aliases_.size() < max) {
    alias = static_cast<uint16_t>(aliases_.size() + 1);
  } else {
    // Full: the least recently used alias goes to the new topic, but only
    // once its topic has fallen out of use. Handing it over sooner would
    // trade aliases round a cycle that holds more topics than aliases, and
    // every message would then carry its topic and an alias as well.
    auto& oldest = aliases_.at(aliasOrder_.front());
    if (now - oldest.lastUse < kAliasIdle) return std::nullopt;
    alias = oldest.alias;
    aliases_.erase(aliasOrder_.front());
    aliasOrder_.pop_front();
  }
  aliasOrder_.emplace_back(topic);
  aliases_.emplace(std::string(topic), Alias{alias, now, std::prev(aliasOrder_.end())});
  return alias;
}

Session::PublishResult Session::publish(const Outgoing& m, Clock::time_point now) {
  PublishResult r;
  if (state_ != State::kConnected) {
    r.refusal = Refusal::kNotConnected;
    return r;
  }
  if (m.qos > 1 || m.topic.empty() || m.topic.size() > 65'535 || !mqttUtf8(m.topic)) {
    r.refusal = Refusal::kInvalid;
    return r;
  }
  Publish p;
  p.topic = m.topic;
  p.payload = m.payload;
  // A broker that takes QoS 0 only gets QoS 0; one without retained messages
  // gets none retained (either would otherwise end the connection).
  p.qos = std::min(m.qos, limits_.maximumQos);
  p.retain = m.retain && limits_.retainAvailable;
  p.dup = m.dup && p.qos > 0;
  if (p.qos > 0 && inFlight_.size() >= window()) {
    r.refusal = Refusal::kWindowFull;
    return r;
  }
  if (opts_.version == Version::k5) {
    p.props.messageExpiry = m.messageExpiry;
    // The size with the whole topic decides: an alias only makes it smaller.
    r.size = encodedSize(p, opts_.version);
    if (r.size > limits_.maximumPacketSize) {
      r.refusal = Refusal::kTooLarge;
      return r;
    }
    if (!m.dup) {
      bool known = false;
      if (auto alias = aliasFor(m.topic, now, known)) {
        p.props.topicAlias = alias;
        if (known) p.topic = {};
      }
    }
  } else {
    r.size = encodedSize(p, opts_.version);
    if (r.size > limits_.maximumPacketSize) {
      r.refusal = Refusal::kTooLarge;
      return r;
    }
  }
  if (p.qos > 0) {
    p.packetId = nextPacketId();
    inFlight_.emplace(p.packetId, true);
    r.packetId = p.packetId;
  }
  encode(out_, p, opts_.version);
  sent(now);
  return r;
}

std::optional<uint16_t> Session::subscribe(const std::vector<std::string>& filters, uint8_t qos,
                                           Clock::time_point now) {
  if (state_ != State::kConnected || filters.empty()) return std::nullopt;
  Subscribe s;
  s.packetId = nextPacketId();
  for (const auto& f : filters) s.subscriptions.push_back({f, std::min(qos, uint8_t{1})});
  pendingSubs_.emplace(s.packetId, true);
  encode(out_, s, opts_.version);
  sent(now);
  return s.packetId;
}

std::optional<uint16_t> Session::unsubscribe(const std::vector<std::string>& filters,
                                             Clock::time_point now) {
  if (state_ != State::kConnected || filters.empty()) return std::nullopt;
  Unsubscribe u;
  u.packetId = nextPacketId();
  u.filters = filters;
  pendingSubs_.emplace(u.packetId, true);
  encode(out_, u, opts_.version);
  sent(now);
  return u.packetId;
}

void Session::disconnect(uint8_t code, Clock::time_point now) {
  if (state_ == State::kConnected) {
    encode(out_, Disconnect{code, {}}, opts_.version);
    sent(now);
  }
  state_ = State::kClosed;
}

void Session::written(size_t n) { out_.erase(0, std::min(n, out_.size())); }

std::vector<Event> Session::takeEvents() { return std::exchange(events_, {}); }

}  // namespace kavro::mqtt
