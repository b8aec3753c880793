// MQTT packets against the byte layouts of the 3.1.1 and 5.0 standards, in
// both directions, and what a decoder makes of bytes that break the rules.
#include "mqtt/packets.h"

#include <gtest/gtest.h>

#include <functional>

namespace kavro::mqtt {
namespace {

std::string hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int v : b) out.push_back(static_cast<char>(v));
  return out;
}

Frame frameOf(const std::string& b) {
  auto f = nextFrame(b, 1 << 20);
  EXPECT_TRUE(f && *f) << hex(b);
  return f && *f ? **f : Frame{};
}

Connect connect311() {
  Connect c;
  c.version = Version::k311;
  c.clientId = "c";
  c.keepAlive = 30;
  return c;
}

struct Layout {
  const char* name;
  std::function<void(std::string&)> write;
  std::string want;
};

// Each packet as the standards lay it out, byte for byte.
TEST(MqttPackets, EncodeAsTheStandardsLayThemOut) {
  const std::string M = "MQTT";
  const Layout layouts[] = {
      {"3.1.1 CONNECT, clean, keep-alive 30", [](std::string& o) { encode(o, connect311()); },
       bytes({0x10, 0x0D, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 30, 0, 1, 'c'})},
      {"3.1 CONNECT names the protocol MQIsdp, level 3",
       [](std::string& o) {
         Connect c = connect311();
         c.version = Version::k31;
         encode(o, c);
       },
       bytes({0x10, 0x0F, 0, 6, 'M', 'Q', 'I', 's', 'd', 'p', 3, 0x02, 0, 30, 0, 1, 'c'})},
      {"3.1.1 CONNECT with a retained QoS 1 will, user and password",
       [](std::string& o) {
         Connect c = connect311();
         c.will = Will{"w", "of", 1, true, {}};
         c.username = "u";
         c.password = "p";
         encode(o, c);
       },
       bytes({0x10, 0x1A, 0, 4,   'M', 'Q', 'T', 'T', 4, 0xEE, 0,   30, 0, 1,
              'c',  0,    1, 'w', 0,   2,   'o', 'f', 0, 1,    'u', 0,  1, 'p'})},
      {"5 CONNECT: session expiry 0 and the largest packet taken, as properties",
       [](std::string& o) {
         Connect c = connect311();
         c.version = Version::k5;
         c.props.sessionExpiry = 0;
         c.props.maximumPacketSize = 1 << 20;
         encode(o, c);
       },
       bytes({0x10, 0x18, 0, 4, 'M', 'Q',  'T', 'T',  5, 0x02, 0, 30, 10,
              0x11, 0,    0, 0, 0,   0x27, 0,   0x10, 0, 0,    0, 1,  'c'})},
      {"5 CONNECT with a will: the will's properties come before its topic",
       [](std::string& o) {
         Connect c = connect311();
         c.version = Version::k5;
         c.will = Will{"w", "x", 1, true, {}};
         encode(o, c);
       },
       bytes({0x10, 0x15, 0, 4,   'M', 'Q', 'T', 'T', 5, 0x2E, 0,  30,
              0,    0,    1, 'c', 0,   0,   1,   'w', 0, 1,    'x'})},
      {"3.1.1 CONNACK accepted", [](std::string& o) { encode(o, ConnAck{}, Version::k311); },
       bytes({0x20, 2, 0, 0})},
      {"5 CONNACK with Receive Maximum 20 and Topic Alias Maximum 10",
       [](std::string& o) {
         ConnAck a;
         a.props.receiveMaximum = 20;
         a.props.topicAliasMaximum = 10;
         encode(o, a, Version::k5);
       },
       bytes({0x20, 9, 0, 0, 6, 0x21, 0, 20, 0x22, 0, 10})},
      {"3.1.1 PUBLISH QoS 1",
       [](std::string& o) {
         Publish p;
         p.topic = "a/b";
         p.payload = "hi";
         p.qos = 1;
         p.packetId = 10;
         encode(o, p, Version::k311);
       },
       bytes({0x32, 9, 0, 3, 'a', '/', 'b', 0, 10, 'h', 'i'})},
      {"3.1.1 PUBLISH QoS 1, DUP, retained",
       [](std::string& o) {
         Publish p;
         p.topic = "a";
         p.qos = 1;
         p.dup = true;
         p.retain = true;
         p.packetId = 1;
         encode(o, p, Version::k311);
       },
       bytes({0x3B, 5, 0, 1, 'a', 0, 1})},
      {"3.1.1 PUBLISH QoS 0 has no packet identifier",
       [](std::string& o) {
         Publish p;
         p.topic = "a";
         p.payload = "x";
         encode(o, p, Version::k311);
       },
       bytes({0x30, 4, 0, 1, 'a', 'x'})},
      {"5 PUBLISH by alias: empty topic, Topic Alias property",
       [](std::string& o) {
         Publish p;
         p.payload = "hi";
         p.qos = 1;
         p.packetId = 10;
         p.props.topicAlias = 1;
         encode(o, p, Version::k5);
       },
       bytes({0x32, 10, 0, 0, 0, 10, 3, 0x23, 0, 1, 'h', 'i'})},
      {"5 PUBLISH with a Message Expiry Interval",
       [](std::string& o) {
         Publish p;
         p.topic = "a";
         p.qos = 1;
         p.packetId = 2;
         p.props.messageExpiry = 300;
         encode(o, p, Version::k5);
       },
       bytes({0x32, 11, 0, 1, 'a', 0, 2, 5, 0x02, 0, 0, 1, 0x2C})},
      {"PUBACK",
       [](std::string& o) {
         encodeAck(o, PacketType::kPubAck, Ack{10, 0, {}}, Version::k311);
       },
       bytes({0x40, 2, 0, 10})},
      {"5 PUBACK success is the short form",
       [](std::string& o) {
         encodeAck(o, PacketType::kPubAck, Ack{10, 0, {}}, Version::k5);
       },
       bytes({0x40, 2, 0, 10})},
      {"5 PUBACK refused: not authorized",
       [](std::string& o) {
         encodeAck(o, PacketType::kPubAck, Ack{10, 0x87, {}}, Version::k5);
       },
       bytes({0x40, 3, 0, 10, 0x87})},
      {"3.1.1 SUBSCRIBE at QoS 1",
       [](std::string& o) {
         encode(o, Subscribe{1, {{"ha/status", 1}}, {}}, Version::k311);
       },
       bytes({0x82, 14, 0, 1, 0, 9, 'h', 'a', '/', 's', 't', 'a', 't', 'u', 's', 1})},
      {"5 SUBSCRIBE has a Property Length",
       [](std::string& o) {
         encode(o, Subscribe{1, {{"a", 1}}, {}}, Version::k5);
       },
       bytes({0x82, 7, 0, 1, 0, 0, 1, 'a', 1})},
      {"SUBACK",
       [](std::string& o) {
         encode(o, SubAck{1, {1}, {}}, Version::k311);
       },
       bytes({0x90, 3, 0, 1, 1})},
      {"UNSUBSCRIBE",
       [](std::string& o) {
         encode(o, Unsubscribe{2, {"a"}, {}}, Version::k311);
       },
       bytes({0xA2, 5, 0, 2, 0, 1, 'a'})},
      {"PINGREQ", [](std::string& o) { encodePingReq(o); }, bytes({0xC0, 0})},
      {"PINGRESP", [](std::string& o) { encodePingResp(o); }, bytes({0xD0, 0})},
      {"DISCONNECT", [](std::string& o) { encode(o, Disconnect{}, Version::k311); },
       bytes({0xE0, 0})},
      {"5 DISCONNECT, normal, is the short form",
       [](std::string& o) { encode(o, Disconnect{}, Version::k5); }, bytes({0xE0, 0})},
      {"5 DISCONNECT with keep alive timeout",
       [](std::string& o) {
         encode(o, Disconnect{0x8D, {}}, Version::k5);
       },
       bytes({0xE0, 1, 0x8D})},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    std::string out;
    l.write(out);
    EXPECT_EQ(hex(out), hex(l.want));
  }
}

TEST(MqttPackets, RemainingLengthTakesUpToFourBytes) {
  struct Case {
    size_t payload;
    std::string header;  // first byte and Remaining Length
  } cases[] = {
      {124, bytes({0x30, 127})},            // 2 + 1 + 124
      {125, bytes({0x30, 0x80, 0x01})},     // 128
      {16'380, bytes({0x30, 0xFF, 0x7F})},  // 16,383
      {16'381, bytes({0x30, 0x80, 0x80, 0x01})},
      {2'097'149, bytes({0x30, 0x80, 0x80, 0x80, 0x01})},  // 2,097,152
  };
  for (const auto& c : cases) {
    Publish p;
    p.topic = "a";
    const std::string payload(c.payload, 'x');
    p.payload = payload;
    std::string out;
    encode(out, p, Version::k311);
    EXPECT_EQ(hex(out.substr(0, c.header.size())), hex(c.header)) << c.payload;
    EXPECT_EQ(out.size(), encodedSize(p, Version::k311));
    auto f = nextFrame(out, 1 << 22);
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->size, out.size());
    EXPECT_EQ((*f)->body.size(), out.size() - c.header.size());
  }
}

TEST(MqttPackets, FramesWaitForTheWholePacket) {
  const std::string two = bytes({0x40, 2, 0, 1, 0xD0, 0});
  for (size_t cut = 0; cut < 4; ++cut) {
    auto f = nextFrame(std::string_view(two).substr(0, cut), 100);
    ASSERT_TRUE(f);
    EXPECT_FALSE(*f) << cut;
  }
  auto first = nextFrame(two, 100);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->type, PacketType::kPubAck);
  auto second = nextFrame(std::string_view(two).substr((*first)->size), 100);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->type, PacketType::kPingResp);
}

// What a broker may send that breaks the rules: each is an error, never a
// read past the bytes.
TEST(MqttPackets, MalformedBytesAreErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    Version v;
    PacketType expect;
  } cases[] = {
      {"remaining length of five bytes", bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), Version::k311,
       PacketType::kPublish},
      {"type 0", bytes({0x00, 0}), Version::k311, PacketType::kPublish},
      {"PUBACK with flags", bytes({0x42, 2, 0, 1}), Version::k311, PacketType::kPubAck},
      {"PUBACK cut short", bytes({0x40, 1, 0}), Version::k311, PacketType::kPubAck},
      {"PUBACK for packet 0", bytes({0x40, 2, 0, 0}), Version::k311, PacketType::kPubAck},
      {"PUBLISH at QoS 3", bytes({0x36, 5, 0, 1, 'a', 0, 1}), Version::k311, PacketType::kPublish},
      {"PUBLISH with a wildcard topic", bytes({0x30, 3, 0, 1, '#'}), Version::k311,
       PacketType::kPublish},
      {"PUBLISH with a topic that is not UTF-8", bytes({0x30, 3, 0, 1, 0xC0}), Version::k311,
       PacketType::kPublish},
      {"PUBLISH with U+0000 in the topic", bytes({0x30, 3, 0, 1, 0}), Version::k311,
       PacketType::kPublish},
      {"PUBLISH whose topic runs past the packet", bytes({0x30, 3, 0, 9, 'a'}), Version::k311,
       PacketType::kPublish},
      {"5 PUBLISH, property length past the packet", bytes({0x30, 4, 0, 1, 'a', 9}), Version::k5,
       PacketType::kPublish},
      {"5 PUBLISH, unknown property", bytes({0x30, 6, 0, 1, 'a', 2, 0x7E, 0}), Version::k5,
       PacketType::kPublish},
      {"5 PUBLISH, the same property twice",
       bytes({0x30, 11, 0, 1, 'a', 6, 0x23, 0, 1, 0x23, 0, 2, 'x'}), Version::k5,
       PacketType::kPublish},
      {"5 PUBLISH, topic alias 0", bytes({0x30, 8, 0, 1, 'a', 3, 0x23, 0, 0, 'x'}), Version::k5,
       PacketType::kPublish},
      {"5 PUBLISH, empty topic and no alias", bytes({0x30, 3, 0, 0, 0}), Version::k5,
       PacketType::kPublish},
      {"CONNACK with reserved flags", bytes({0x20, 2, 0x02, 0}), Version::k311,
       PacketType::kConnAck},
      {"5 CONNACK with receive maximum 0", bytes({0x20, 6, 0, 0, 3, 0x21, 0, 0}), Version::k5,
       PacketType::kConnAck},
      {"5 CONNACK with maximum QoS 2", bytes({0x20, 5, 0, 0, 2, 0x24, 2}), Version::k5,
       PacketType::kConnAck},
      {"SUBACK without a code", bytes({0x90, 2, 0, 1}), Version::k311, PacketType::kSubAck},
      {"PINGRESP with a body", bytes({0xD0, 1, 0}), Version::k311, PacketType::kPingResp},
      {"PUBACK with bytes left over", bytes({0x40, 3, 0, 1, 0}), Version::k311,
       PacketType::kPubAck},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = nextFrame(c.bytes, 1 << 20);
    if (!f) continue;  // refused at the fixed header
    ASSERT_TRUE(*f);
    const Frame& fr = **f;
    bool failed = true;
    switch (c.expect) {
      case PacketType::kPublish:
        failed = !decodePublish(fr, c.v);
        break;
      case PacketType::kPubAck:
        failed = !decodeAck(fr, c.v);
        break;
      case PacketType::kConnAck:
        failed = !decodeConnAck(fr, c.v);
        break;
      case PacketType::kSubAck:
        failed = !decodeSubAck(fr, c.v);
        break;
      default:
        failed = !decodeEmpty(fr);
        break;
    }
    EXPECT_TRUE(failed);
  }
}

TEST(MqttPackets, APacketOverTheLimitIsRefusedAtItsHeader) {
  // Only the fixed header is there; the size alone decides.
  auto f = nextFrame(bytes({0x30, 0x80, 0x80, 0x40}), 1 << 20);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find("larger than"), std::string::npos);
}

// Encode then decode gives back what went in, for every version.
TEST(MqttPackets, RoundTrips) {
  for (Version v : {Version::k31, Version::k311, Version::k5}) {
    SCOPED_TRACE(std::string(versionName(v)));
    const bool five = v == Version::k5;
    {
      Connect c = connect311();
      c.version = v;
      c.keepAlive = 600;
      c.will = Will{"status/h", "{\"status\":\"offline\"}", 1, true, {}};
      c.username = "agent";
      c.password = std::string("s3cr\0t", 6);
      if (five) c.props.sessionExpiry = 0;
      std::string out;
      encode(out, c);
      auto d = decodeConnect(frameOf(out));
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->version, v);
      EXPECT_EQ(d->clientId, "c");
      EXPECT_EQ(d->keepAlive, 600);
      ASSERT_TRUE(d->will);
      EXPECT_EQ(d->will->topic, "status/h");
      EXPECT_EQ(d->will->payload, c.will->payload);
      EXPECT_TRUE(d->will->retain);
      EXPECT_EQ(d->will->qos, 1);
      EXPECT_EQ(d->username, c.username);
      EXPECT_EQ(d->password, c.password);
      EXPECT_EQ(d->props, c.props);
    }
    {
      ConnAck a;
      a.code = five ? 0x86 : 4;
      if (five) {
        a.props.maximumPacketSize = 128 * 1024;
        a.props.serverKeepAlive = 20;
        a.props.assignedClientId = "id-1";
        a.props.retainAvailable = 0;
        a.props.maximumQos = 0;
        a.props.reasonString = "no";
        a.props.userProperties = {{"k", "v"}, {"k", "w"}};
      }
      std::string out;
      encode(out, a, v);
      auto d = decodeConnAck(frameOf(out), v);
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->code, a.code);
      EXPECT_EQ(d->props, a.props);
      EXPECT_FALSE(d->oldForm);
    }
    for (uint8_t qos : {0, 1}) {
      Publish p;
      p.topic = "metrics/h/cpu/usage";
      p.payload = "{\"value\":1}";
      p.qos = qos;
      p.packetId = qos ? 65'535 : 0;
      p.retain = qos == 0;
      p.dup = qos == 1;
      if (five) {
        p.props.messageExpiry = 60;
        p.props.topicAlias = 7;
      }
      std::string out;
      encode(out, p, v);
      EXPECT_EQ(out.size(), encodedSize(p, v));
      auto d = decodePublish(frameOf(out), v);
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->topic, p.topic);
      EXPECT_EQ(d->payload, p.payload);
      EXPECT_EQ(d->qos, qos);
      EXPECT_EQ(d->packetId, p.packetId);
      EXPECT_EQ(d->retain, p.retain);
      EXPECT_EQ(d->dup, p.dup);
      EXPECT_EQ(d->props, p.props);
    }
    {
      Ack a{300, static_cast<uint8_t>(five ? 0x97 : 0), {}};
      if (five) a.props.reasonString = "quota";
      std::string out;
      encodeAck(out, PacketType::kPubAck, a, v);
      auto d = decodeAck(frameOf(out), v);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->packetId, 300);
      EXPECT_EQ(d->code, a.code);
      EXPECT_EQ(d->props, a.props);
    }
    {
      Subscribe s{9, {{"homeassistant/status", 1}, {"homeassistant/sensor/h/+/config", 1}}, {}};
      std::string out;
      encode(out, s, v);
      auto d = decodeSubscribe(frameOf(out), v);
      ASSERT_TRUE(d);
      ASSERT_EQ(d->subscriptions.size(), 2u);
      EXPECT_EQ(d->subscriptions[1].filter, s.subscriptions[1].filter);
      EXPECT_EQ(d->subscriptions[1].options, 1);
      std::string ack;
      encode(ack, SubAck{9, {1, 0x80}, {}}, v);
      auto sa = decodeSubAck(frameOf(ack), v);
      ASSERT_TRUE(sa);
      EXPECT_EQ(sa->codes, (std::vector<uint8_t>{1, 0x80}));
    }
    {
      std::string out;
      encode(out, Unsubscribe{4, {"a/+"}, {}}, v);
      auto d = decodeUnsubscribe(frameOf(out), v);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->filters, std::vector<std::string>{"a/+"});
      std::string ack;
      encode(ack, UnsubAck{4, five ? std::vector<uint8_t>{0} : std::vector<uint8_t>{}, {}}, v);
      ASSERT_TRUE(decodeUnsubAck(frameOf(ack), v));
    }
    if (five) {
      Disconnect dc{0x8E, {}};
      dc.props.reasonString = "taken over";
      std::string out;
      encode(out, dc, v);
      auto d = decodeDisconnect(frameOf(out), v);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->code, 0x8E);
      EXPECT_EQ(d->props.reasonString, "taken over");
    }
  }
}

// A broker of 3.1.1 answers a version 5 CONNECT in its own form.
TEST(MqttPackets, AnOldFormConnAckToVersion5IsRecognised) {
  auto d = decodeConnAck(frameOf(bytes({0x20, 2, 0, 1})), Version::k5);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->oldForm);
  EXPECT_EQ(d->code, 1);
  EXPECT_EQ(reasonText(1, true), "unacceptable protocol version");
  EXPECT_EQ(reasonText(0x84), "unsupported protocol version");
}

}  // namespace
}  // namespace kavro::mqtt
