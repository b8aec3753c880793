// The session rules with a fake clock and a scripted broker: the handshake,
// keep-alive, the window, topic aliases, the broker's limits and what it
// sends that breaks the rules.
#include "mqtt/session.h"

#include <gtest/gtest.h>

#include <memory>

namespace kavro::mqtt {
namespace {

using namespace std::chrono_literals;

// The broker's side: decodes what the session wrote.
struct Wire {
  Version v;
  std::vector<std::string> packets;  // raw, in order

  void take(Session& s) {
    std::string_view out = s.output();
    size_t used = 0;
    while (true) {
      auto f = nextFrame(out.substr(used), 1 << 24);
      EXPECT_TRUE(f);
      if (!f || !*f) break;
      packets.emplace_back(out.substr(used, (*f)->size));
      used += (*f)->size;
    }
    s.written(used);
  }
  Frame frame(size_t i) const { return **nextFrame(packets.at(i), 1 << 24); }
  Publish publish(size_t i) const {
    auto p = decodePublish(frame(i), v);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : Publish{};
  }
};

std::string connAck(Version v, Properties props = {}, uint8_t code = 0) {
  ConnAck a;
  a.code = code;
  a.props = std::move(props);
  std::string out;
  encode(out, a, v);
  return out;
}

std::string pubAck(Version v, uint16_t id, uint8_t code = 0) {
  std::string out;
  encodeAck(out, PacketType::kPubAck, Ack{id, code, {}}, v);
  return out;
}

struct Rig {
  explicit Rig(Version v, Properties brokerProps = {}) : wire{v} {
    SessionOptions o;
    o.version = v;
    o.clientId = "agent";
    o.will = Will{"status/h", "offline", 1, true, {}};
    session = std::make_unique<Session>(o);
    session->start(now);
    wire.take(*session);
    session->receive(connAck(v, std::move(brokerProps)), now);
    events = session->takeEvents();
  }
  Session::PublishResult publish(std::string_view topic, std::string_view payload = "{}",
                                 bool dup = false) {
    Outgoing m;
    m.topic = topic;
    m.payload = payload;
    m.dup = dup;
    auto r = session->publish(m, now);
    wire.take(*session);
    return r;
  }
  Clock::time_point now{};
  Wire wire;
  std::unique_ptr<Session> session;
  std::vector<Event> events;
};

TEST(MqttSession, ConnectsAndCarriesTheWill) {
  for (Version v : {Version::k31, Version::k311, Version::k5}) {
    Rig r(v);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].kind, Event::Kind::kConnected);
    EXPECT_EQ(r.session->state(), Session::State::kConnected);
    auto c = decodeConnect(r.wire.frame(0));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->version, v);
    EXPECT_TRUE(c->cleanStart);
    EXPECT_EQ(c->keepAlive, 30);
    ASSERT_TRUE(c->will);
    EXPECT_TRUE(c->will->retain);
    EXPECT_EQ(c->will->qos, 1);
    if (v == Version::k5) {
      EXPECT_EQ(c->props.sessionExpiry, 0u);
    }
  }
}

TEST(MqttSession, ARefusalEndsTheSessionWithTheBrokersWords) {
  struct Case {
    Version v;
    std::string connack;
    uint8_t code;
    std::string text;
  } cases[] = {
      {Version::k311, connAck(Version::k311, {}, 5), 5, "not authorized"},
      {Version::k311, connAck(Version::k311, {}, 1), 1, "unacceptable protocol version"},
      {Version::k5,
       [] {
         Properties p;
         p.reasonString = "user agent is banned";
         return connAck(Version::k5, p, 0x86);
       }(),
       0x86, "bad user name or password (user agent is banned)"},
      // A 3.1.1 broker's answer to a version 5 CONNECT.
      {Version::k5, connAck(Version::k311, {}, 1), 1, "unacceptable protocol version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SessionOptions o;
    o.version = c.v;
    Session s(o);
    s.start({});
    s.receive(c.connack, {});
    auto ev = s.takeEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, Event::Kind::kRefused);
    EXPECT_EQ(ev[0].code, c.code);
    EXPECT_EQ(ev[0].text, c.text);
    EXPECT_EQ(s.state(), Session::State::kClosed);
  }
}

// Bytes split anywhere arrive as the same packets.
TEST(MqttSession, PacketsSplitAcrossReadsAreJoined) {
  Rig r(Version::k311);
  ASSERT_EQ(r.publish("a").packetId, 1);
  ASSERT_EQ(r.publish("b").packetId, 2);
  const std::string acks = pubAck(Version::k311, 1) + pubAck(Version::k311, 2);
  for (char c : acks) r.session->receive(std::string_view(&c, 1), r.now);
  auto ev = r.session->takeEvents();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, Event::Kind::kAcked);
  EXPECT_EQ(ev[1].packetId, 2);
  EXPECT_EQ(r.session->inFlight(), 0u);
}

TEST(MqttSession, KeepAlivePingsWhenIdleAndGivesUpWithoutAnAnswer) {
  Rig r(Version::k311);
  EXPECT_EQ(r.session->nextDeadline(), r.now + 30s);
  r.now += 29s;
  r.session->tick(r.now);
  r.wire.take(*r.session);
  EXPECT_EQ(r.wire.packets.size(), 1u);  // the CONNECT only
  r.now += 1s;
  r.session->tick(r.now);
  r.wire.take(*r.session);
  ASSERT_EQ(r.wire.packets.size(), 2u);
  EXPECT_EQ(r.wire.frame(1).type, PacketType::kPingReq);
  // Answered: the next ping after another idle keep-alive.
  r.session->receive(std::string("\xD0\x00", 2), r.now + 2s);
  r.now += 30s;
  r.session->tick(r.now);
  r.wire.take(*r.session);
  ASSERT_EQ(r.wire.packets.size(), 3u);
  EXPECT_EQ(r.session->nextDeadline(), r.now + 10s);
  // Not answered within the ping timeout: the connection counts as lost.
  r.now += 9s;
  r.session->tick(r.now);
  EXPECT_TRUE(r.session->takeEvents().empty());
  r.now += 1s;
  r.session->tick(r.now);
  auto ev = r.session->takeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, Event::Kind::kClosed);
  EXPECT_EQ(ev[0].text, "pingresp not received, disconnecting");
}

TEST(MqttSession, TheBrokersServerKeepAliveWins) {
  Properties p;
  p.serverKeepAlive = 5;
  Rig r(Version::k5, p);
  EXPECT_EQ(r.session->keepAlive(), 5s);
  r.now += 5s;
  r.session->tick(r.now);
  r.wire.take(*r.session);
  ASSERT_EQ(r.wire.packets.size(), 2u);
  EXPECT_EQ(r.wire.frame(1).type, PacketType::kPingReq);
}

TEST(MqttSession, TheWindowIsTheBrokersReceiveMaximum) {
  Properties p;
  p.receiveMaximum = 2;
  Rig r(Version::k5, p);
  EXPECT_EQ(r.session->window(), 2u);
  EXPECT_EQ(r.publish("a").refusal, Session::Refusal::kNone);
  EXPECT_EQ(r.publish("b").refusal, Session::Refusal::kNone);
  EXPECT_EQ(r.publish("c").refusal, Session::Refusal::kWindowFull);
  EXPECT_EQ(r.wire.packets.size(), 3u);  // nothing written for "c"
  r.session->receive(pubAck(Version::k5, 1), r.now);
  EXPECT_EQ(r.publish("c").refusal, Session::Refusal::kNone);
}

TEST(MqttSession, AMessageLargerThanTheBrokerTakesIsNeverWritten) {
  Properties p;
  p.maximumPacketSize = 64;
  Rig r(Version::k5, p);
  const std::string big(100, 'x');
  auto res = r.publish("a", big);
  EXPECT_EQ(res.refusal, Session::Refusal::kTooLarge);
  EXPECT_GT(res.size, 100u);
  EXPECT_EQ(r.wire.packets.size(), 1u);
  EXPECT_EQ(r.session->inFlight(), 0u);
  EXPECT_EQ(r.publish("a", "small").refusal, Session::Refusal::kNone);
}

TEST(MqttSession, TopicAliasesUpToTheBrokersMaximumLeastRecentlyUsedFirst) {
  Properties p;
  p.topicAliasMaximum = 2;
  Rig r(Version::k5, p);
  auto sent = [&](size_t i) {
    const Publish pub = r.wire.publish(i);
    return std::string(pub.topic) + "#" +
           (pub.props.topicAlias ? std::to_string(*pub.props.topicAlias) : "-");
  };
  r.publish("t/1");
  r.publish("t/2");
  r.publish("t/1");
  r.publish("t/3");  // no alias free and none idle: the whole topic, no alias
  EXPECT_EQ(sent(1), "t/1#1");
  EXPECT_EQ(sent(2), "t/2#2");
  EXPECT_EQ(sent(3), "#1");
  EXPECT_EQ(sent(4), "t/3#-");
  r.now += Session::kAliasIdle;
  r.publish("t/1");  // in use again: keeps its alias
  r.now += 1s;
  r.publish("t/3");  // "t/2" is the least recently used and idle: its alias goes to "t/3"
  r.publish("t/3");
  r.publish("t/1");
  EXPECT_EQ(sent(5), "#1");
  EXPECT_EQ(sent(6), "t/3#2");
  EXPECT_EQ(sent(7), "#2");
  EXPECT_EQ(sent(8), "#1");
  // Sent again after a drop: DUP, and the whole topic without an alias.
  r.publish("t/1", "{}", true);
  const Publish again = r.wire.publish(9);
  EXPECT_TRUE(again.dup);
  EXPECT_EQ(again.topic, "t/1");
  EXPECT_FALSE(again.props.topicAlias);
}

// A new connection is a new session: aliases from the last one are gone.
TEST(MqttSession, AliasesStartAfreshOnEveryConnection) {
  Properties p;
  p.topicAliasMaximum = 5;
  Rig first(Version::k5, p);
  first.publish("t/1");
  first.publish("t/1");
  EXPECT_EQ(first.wire.publish(2).topic, "");
  Rig second(Version::k5, p);
  second.publish("t/1");
  EXPECT_EQ(second.wire.publish(1).topic, "t/1");
  EXPECT_EQ(second.wire.publish(1).props.topicAlias, 1);
}

TEST(MqttSession, NoAliasesBeforeVersion5OrWithoutTheBrokersLeave) {
  for (Version v : {Version::k311, Version::k5}) {
    Rig r(v);  // a broker of 5 that names no Topic Alias Maximum allows none
    r.publish("t/1");
    r.publish("t/1");
    EXPECT_EQ(r.wire.publish(2).topic, "t/1");
    EXPECT_FALSE(r.wire.publish(2).props.topicAlias);
  }
}

TEST(MqttSession, WhatTheBrokerDoesNotOfferIsNotUsed) {
  Properties p;
  p.retainAvailable = 0;
  p.maximumQos = 0;
  Rig r(Version::k5, p);
  Outgoing m;
  m.topic = "status/h";
  m.payload = "online";
  m.retain = true;
  auto res = r.session->publish(m, r.now);
  EXPECT_EQ(res.refusal, Session::Refusal::kNone);
  EXPECT_EQ(res.packetId, 0);  // QoS 0: nothing to wait for
  r.wire.take(*r.session);
  const Publish sent = r.wire.publish(1);
  EXPECT_EQ(sent.qos, 0);
  EXPECT_FALSE(sent.retain);
}

TEST(MqttSession, IncomingMessagesAreAcknowledged) {
  Rig r(Version::k311);
  Publish in;
  in.topic = "homeassistant/status";
  in.payload = "online";
  in.qos = 1;
  in.packetId = 77;
  std::string bytes;
  encode(bytes, in, Version::k311);
  r.session->receive(bytes, r.now);
  auto ev = r.session->takeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, Event::Kind::kMessage);
  EXPECT_EQ(ev[0].topic, "homeassistant/status");
  EXPECT_EQ(ev[0].payload, "online");
  r.wire.take(*r.session);
  ASSERT_EQ(r.wire.packets.size(), 2u);
  auto ack = decodeAck(r.wire.frame(1), Version::k311);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->packetId, 77);
}

TEST(MqttSession, APublishRefusedByTheBrokerCarriesItsReason) {
  Rig r(Version::k5);
  r.publish("a");
  std::string ack;
  Ack a{1, 0x87, {}};
  a.props.reasonString = "acl";
  encodeAck(ack, PacketType::kPubAck, a, Version::k5);
  r.session->receive(ack, r.now);
  auto ev = r.session->takeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, 0x87);
  EXPECT_EQ(ev[0].text, "not authorized (acl)");
}

TEST(MqttSession, TheBrokersDisconnectEndsTheSessionWithItsReason) {
  Rig r(Version::k5);
  std::string bytes;
  Disconnect d{0x8E, {}};
  encode(bytes, d, Version::k5);
  r.session->receive(bytes, r.now);
  auto ev = r.session->takeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, Event::Kind::kClosed);
  EXPECT_EQ(ev[0].text, "the broker disconnected: session taken over");
  EXPECT_EQ(r.session->state(), Session::State::kClosed);
}

// What breaks the rules ends the session with words, and in 5 the broker is
// told why first.
TEST(MqttSession, ProtocolErrorsCloseWithAReason) {
  struct Case {
    const char* name;
    Version v;
    std::string bytes;
    std::string text;    // start of the event's text
    int disconnectCode;  // -1: nothing written
  } cases[] = {
      {"PUBACK for a packet not under way", Version::k311, pubAck(Version::k311, 9),
       "protocol error: PUBACK for packet 9", -1},
      {"a second CONNACK", Version::k5, connAck(Version::k5), "protocol error: a second CONNACK",
       0x82},
      {"garbage", Version::k5, std::string("\x00\x00", 2),
       "protocol error: packet of reserved type", 0x81},
      {"a QoS 2 message", Version::k311,
       std::string("\x34\x05\x00\x01"
                   "a\x00\x01",
                   7),
       "protocol error: a QoS 2 message", -1},
      {"DISCONNECT from a 3.1.1 broker", Version::k311, std::string("\xE0\x00", 2),
       "protocol error: DISCONNECT from the broker", -1},
      {"a packet over the size taken", Version::k311, std::string("\x30\xFF\xFF\x7F", 4),
       "protocol error: packet of", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.v);
    r.session->receive(c.bytes, r.now);
    auto ev = r.session->takeEvents();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().kind, Event::Kind::kClosed);
    EXPECT_EQ(ev.back().text.rfind(c.text, 0), 0u) << ev.back().text;
    r.wire.take(*r.session);
    if (c.disconnectCode < 0) {
      EXPECT_EQ(r.wire.packets.size(), 1u);
    } else {
      ASSERT_EQ(r.wire.packets.size(), 2u);
      auto d = decodeDisconnect(r.wire.frame(1), c.v);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->code, c.disconnectCode);
    }
    EXPECT_EQ(r.publish("a").refusal, Session::Refusal::kNotConnected);
  }
}

TEST(MqttSession, PacketIdentifiersSkipThoseStillUnderWay) {
  Rig r(Version::k311);
  for (int i = 0; i < 65'535; ++i) {
    auto res = r.publish("a");
    ASSERT_EQ(res.refusal, Session::Refusal::kNone);
    r.session->receive(pubAck(Version::k311, res.packetId), r.now);
    if (i == 3) break;
  }
  // 1 is kept under way; the next round of identifiers goes past it.
  Rig s(Version::k311);
  EXPECT_EQ(s.publish("keep").packetId, 1);
  uint16_t last = 1;
  for (int i = 0; i < 70'000; ++i) {
    auto res = s.publish("a");
    ASSERT_NE(res.packetId, 1);
    ASSERT_NE(res.packetId, 0);
    last = res.packetId;
    s.session->receive(pubAck(Version::k311, res.packetId), s.now);
    s.wire.packets.clear();
  }
  EXPECT_GT(last, 1);
  EXPECT_EQ(s.session->inFlight(), 1u);
}

}  // namespace
}  // namespace kavro::mqtt
