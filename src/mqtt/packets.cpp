#include "mqtt/packets.h"

#include "mqtt/bytes.h"

namespace kavro::mqtt {

namespace {

constexpr std::string_view kName311 = "MQTT";
constexpr std::string_view kName31 = "MQIsdp";

uint8_t firstByte(PacketType t, uint8_t flags) {
  return static_cast<uint8_t>(static_cast<uint8_t>(t) << 4 | (flags & 0x0F));
}

void header(std::string& out, PacketType t, uint8_t flags, size_t remaining) {
  putU8(out, firstByte(t, flags));
  putVarint(out, static_cast<uint32_t>(remaining));
}

// Writes `body` as the packet's variable header and payload.
void packet(std::string& out, PacketType t, uint8_t flags, std::string_view body) {
  header(out, t, flags, body.size());
  out.append(body);
}

Error malformed(const Reader& r, std::string_view what) {
  return Error("malformed " + std::string(what) + ": " + r.problem());
}

// The fixed-header flags each type must carry (PUBLISH has its own).
uint8_t requiredFlags(PacketType t) {
  switch (t) {
    case PacketType::kPubRel:
    case PacketType::kSubscribe:
    case PacketType::kUnsubscribe:
      return 0x02;
    default:
      return 0x00;
  }
}

template <class T>
Result<T> finish(Reader& r, T value, std::string_view what) {
  if (r.ok() && !r.empty()) r.fail("bytes left over");
  if (!r.ok()) return std::unexpected<Error>(malformed(r, what));
  return value;
}

bool v5(Version v) { return v == Version::k5; }

}  // namespace

std::string_view versionName(Version v) {
  switch (v) {
    case Version::k31:
      return "3.1";
    case Version::k311:
      return "3.1.1";
    case Version::k5:
      return "5";
  }
  return "?";
}

Result<std::optional<Frame>> nextFrame(std::string_view bytes, uint32_t maxSize) {
  if (bytes.empty()) return std::optional<Frame>();
  const auto first = static_cast<uint8_t>(bytes[0]);
  const auto type = static_cast<PacketType>(first >> 4);
  if (type == PacketType{0}) return fail("packet of reserved type 0");
  uint32_t remaining = 0;
  size_t at = 1;
  for (int i = 0;; ++i) {
    if (at >= bytes.size()) return std::optional<Frame>();
    const auto b = static_cast<uint8_t>(bytes[at++]);
    remaining |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) break;
    if (i == 3) return fail("remaining length longer than four bytes");
  }
  const uint64_t size = at + static_cast<uint64_t>(remaining);
  if (size > maxSize) {
    return fail("packet of " + std::to_string(size) + " bytes is larger than " +
                std::to_string(maxSize));
  }
  if (bytes.size() < size) return std::optional<Frame>();
  const uint8_t flags = first & 0x0F;
  if (type != PacketType::kPublish && flags != requiredFlags(type)) {
    return fail("packet of type " + std::to_string(static_cast<int>(type)) + " with flags " +
                std::to_string(flags));
  }
  return std::optional<Frame>(Frame{type, flags, bytes.substr(at, remaining), size});
}

// --- CONNECT ---------------------------------------------------------------

void encode(std::string& out, const Connect& p) {
  std::string b;
  putString(b, p.version == Version::k31 ? kName31 : kName311);
  putU8(b, static_cast<uint8_t>(p.version));
  uint8_t flags = p.cleanStart ? 0x02 : 0x00;
  if (p.will) {
    flags |= 0x04 | static_cast<uint8_t>((p.will->qos & 0x03) << 3);
    if (p.will->retain) flags |= 0x20;
  }
  if (p.username) flags |= 0x80;
  if (p.password) flags |= 0x40;
  putU8(b, flags);
  putU16(b, p.keepAlive);
  if (v5(p.version)) encodeProperties(b, p.props);
  putString(b, p.clientId);
  if (p.will) {
    if (v5(p.version)) encodeProperties(b, p.will->props);
    putString(b, p.will->topic);
    putString(b, p.will->payload);
  }
  if (p.username) putString(b, *p.username);
  if (p.password) putString(b, *p.password);
  packet(out, PacketType::kConnect, 0, b);
}

Result<Connect> decodeConnect(const Frame& f) {
  Reader r(f.body);
  Connect p;
  const std::string_view name = r.utf8();
  const uint8_t level = r.u8();
  if (r.ok()) {
    if (name == kName311 && (level == 4 || level == 5)) {
      p.version = static_cast<Version>(level);
    } else if (name == kName31 && level == 3) {
      p.version = Version::k31;
    } else {
      r.fail("unknown protocol " + std::string(name) + " level " + std::to_string(level));
    }
  }
  const uint8_t flags = r.u8();
  if (r.ok() && (flags & 0x01) != 0) r.fail("reserved connect flag set");
  p.cleanStart = (flags & 0x02) != 0;
  p.keepAlive = r.u16();
  if (v5(p.version)) p.props = readProperties(r);
  p.clientId = std::string(r.utf8());
  if ((flags & 0x04) != 0) {
    Will w;
    w.qos = (flags >> 3) & 0x03;
    w.retain = (flags & 0x20) != 0;
    if (w.qos > 2) r.fail("will QoS 3");
    if (v5(p.version)) w.props = readProperties(r);
    w.topic = std::string(r.utf8());
    w.payload = std::string(r.binary());
    p.will = std::move(w);
  } else if ((flags & 0x38) != 0) {
    r.fail("will QoS or retain without a will");
  }
  if ((flags & 0x80) != 0) p.username = std::string(r.utf8());
  if ((flags & 0x40) != 0) p.password = std::string(r.binary());
  return finish(r, std::move(p), "CONNECT");
}

// --- CONNACK ---------------------------------------------------------------

void encode(std::string& out, const ConnAck& p, Version v) {
  std::string b;
  putU8(b, p.sessionPresent ? 1 : 0);
  putU8(b, p.code);
  if (v5(v) && !p.oldForm) encodeProperties(b, p.props);
  packet(out, PacketType::kConnAck, 0, b);
}

Result<ConnAck> decodeConnAck(const Frame& f, Version v) {
  Reader r(f.body);
  ConnAck p;
  const uint8_t ack = r.u8();
  if (r.ok() && (ack & 0xFE) != 0) r.fail("reserved acknowledge flags set");
  p.sessionPresent = (ack & 0x01) != 0;
  p.code = r.u8();
  if (v5(v)) {
    if (r.ok() && r.empty()) {
      p.oldForm = true;  // a 3.x broker's answer to a version 5 CONNECT
    } else {
      p.props = readProperties(r);
    }
  }
  return finish(r, std::move(p), "CONNACK");
}

// --- PUBLISH ---------------------------------------------------------------

namespace {

uint8_t publishFlags(const Publish& p) {
  uint8_t flags = static_cast<uint8_t>((p.qos & 0x03) << 1);
  if (p.dup) flags |= 0x08;
  if (p.retain) flags |= 0x01;
  return flags;
}

size_t publishRemaining(const Publish& p, Version v) {
  size_t n = 2 + p.topic.size() + p.payload.size();
  if (p.qos > 0) n += 2;
  if (v5(v)) n += propertiesSize(p.props);
  return n;
}

}  // namespace

size_t encodedSize(const Publish& p, Version v) {
  const size_t remaining = publishRemaining(p, v);
  return 1 + varintSize(static_cast<uint32_t>(remaining)) + remaining;
}

void encode(std::string& out, const Publish& p, Version v) {
  // Written in place: the hot path of the agent, no temporaries.
  header(out, PacketType::kPublish, publishFlags(p), publishRemaining(p, v));
  putString(out, p.topic);
  if (p.qos > 0) putU16(out, p.packetId);
  if (v5(v)) encodeProperties(out, p.props);
  out.append(p.payload);
}

Result<Publish> decodePublish(const Frame& f, Version v) {
  Reader r(f.body);
  Publish p;
  p.qos = (f.flags >> 1) & 0x03;
  p.dup = (f.flags & 0x08) != 0;
  p.retain = (f.flags & 0x01) != 0;
  if (p.qos == 3) r.fail("QoS 3");
  if (p.qos == 0 && p.dup) r.fail("DUP set on a QoS 0 message");
  p.topic = r.utf8();
  if (r.ok() && p.topic.find_first_of("+#") != std::string_view::npos) {
    r.fail("wildcard in a topic name");
  }
  if (p.qos > 0) {
    p.packetId = r.u16();
    if (r.ok() && p.packetId == 0) r.fail("packet identifier 0");
  }
  if (v5(v)) p.props = readProperties(r);
  if (r.ok() && p.topic.empty() && !p.props.topicAlias) r.fail("empty topic without an alias");
  p.payload = r.rest();
  return finish(r, std::move(p), "PUBLISH");
}

// --- PUBACK and its kin ------------------------------------------------------

void encodeAck(std::string& out, PacketType type, const Ack& p, Version v) {
  std::string b;
  putU16(b, p.packetId);
  // Success without properties is the two-byte form in every version.
  if (v5(v) && (p.code != 0 || p.props != Properties{})) {
    putU8(b, p.code);
    if (p.props != Properties{}) encodeProperties(b, p.props);
  }
  packet(out, type, requiredFlags(type), b);
}

Result<Ack> decodeAck(const Frame& f, Version v) {
  Reader r(f.body);
  Ack p;
  p.packetId = r.u16();
  if (r.ok() && p.packetId == 0) r.fail("packet identifier 0");
  if (v5(v) && r.ok() && !r.empty()) {
    p.code = r.u8();
    if (r.ok() && !r.empty()) p.props = readProperties(r);
  }
  return finish(r, std::move(p), "acknowledgement");
}

// --- SUBSCRIBE, SUBACK, UNSUBSCRIBE, UNSUBACK --------------------------------

void encode(std::string& out, const Subscribe& p, Version v) {
  std::string b;
  putU16(b, p.packetId);
  if (v5(v)) encodeProperties(b, p.props);
  for (const auto& s : p.subscriptions) {
    putString(b, s.filter);
    putU8(b, v5(v) ? s.options : static_cast<uint8_t>(s.options & 0x03));
  }
  packet(out, PacketType::kSubscribe, requiredFlags(PacketType::kSubscribe), b);
}

Result<Subscribe> decodeSubscribe(const Frame& f, Version v) {
  Reader r(f.body);
  Subscribe p;
  p.packetId = r.u16();
  if (v5(v)) p.props = readProperties(r);
  while (r.ok() && !r.empty()) {
    Subscription s;
    s.filter = std::string(r.utf8());
    s.options = r.u8();
    if (r.ok() && (s.options & (v5(v) ? 0xC0 : 0xFC)) != 0) r.fail("reserved option bits set");
    p.subscriptions.push_back(std::move(s));
  }
  if (r.ok() && p.subscriptions.empty()) r.fail("no topic filter");
  return finish(r, std::move(p), "SUBSCRIBE");
}

void encode(std::string& out, const SubAck& p, Version v) {
  std::string b;
  putU16(b, p.packetId);
  if (v5(v)) encodeProperties(b, p.props);
  for (uint8_t c : p.codes) putU8(b, c);
  packet(out, PacketType::kSubAck, 0, b);
}

Result<SubAck> decodeSubAck(const Frame& f, Version v) {
  Reader r(f.body);
  SubAck p;
  p.packetId = r.u16();
  if (v5(v)) p.props = readProperties(r);
  for (char c : r.rest()) p.codes.push_back(static_cast<uint8_t>(c));
  if (r.ok() && p.codes.empty()) r.fail("no return code");
  return finish(r, std::move(p), "SUBACK");
}

void encode(std::string& out, const Unsubscribe& p, Version v) {
  std::string b;
  putU16(b, p.packetId);
  if (v5(v)) encodeProperties(b, p.props);
  for (const auto& t : p.filters) putString(b, t);
  packet(out, PacketType::kUnsubscribe, requiredFlags(PacketType::kUnsubscribe), b);
}

Result<Unsubscribe> decodeUnsubscribe(const Frame& f, Version v) {
  Reader r(f.body);
  Unsubscribe p;
  p.packetId = r.u16();
  if (v5(v)) p.props = readProperties(r);
  while (r.ok() && !r.empty()) p.filters.emplace_back(r.utf8());
  if (r.ok() && p.filters.empty()) r.fail("no topic filter");
  return finish(r, std::move(p), "UNSUBSCRIBE");
}

void encode(std::string& out, const UnsubAck& p, Version v) {
  std::string b;
  putU16(b, p.packetId);
  if (v5(v)) {
    encodeProperties(b, p.props);
    for (uint8_t c : p.codes) putU8(b, c);
  }
  packet(out, PacketType::kUnsubAck, 0, b);
}

Result<UnsubAck> decodeUnsubAck(const Frame& f, Version v) {
  Reader r(f.body);
  UnsubAck p;
  p.packetId = r.u16();
  if (v5(v)) {
    p.props = readProperties(r);
    for (char c : r.rest()) p.codes.push_back(static_cast<uint8_t>(c));
  }
  return finish(r, std::move(p), "UNSUBACK");
}

// --- PINGREQ, PINGRESP, DISCONNECT -------------------------------------------

void encodePingReq(std::string& out) { header(out, PacketType::kPingReq, 0, 0); }
void encodePingResp(std::string& out) { header(out, PacketType::kPingResp, 0, 0); }

Status decodeEmpty(const Frame& f) {
  if (!f.body.empty()) return fail("malformed packet: a body where none belongs");
  return {};
}

void encode(std::string& out, const Disconnect& p, Version v) {
  if (!v5(v) || (p.code == 0 && p.props == Properties{})) {
    header(out, PacketType::kDisconnect, 0, 0);
    return;
  }
  std::string b;
  putU8(b, p.code);
  if (p.props != Properties{}) encodeProperties(b, p.props);
  packet(out, PacketType::kDisconnect, 0, b);
}

Result<Disconnect> decodeDisconnect(const Frame& f, Version v) {
  Reader r(f.body);
  Disconnect p;
  if (v5(v) && !r.empty()) {
    p.code = r.u8();
    if (r.ok() && !r.empty()) p.props = readProperties(r);
  }
  return finish(r, std::move(p), "DISCONNECT");
}

// --- words ---------------------------------------------------------------------

std::string reasonText(uint8_t code, bool connack3) {
  if (connack3) {
    switch (code) {
      case 0:
        return "accepted";
      case 1:
        return "unacceptable protocol version";
      case 2:
        return "identifier rejected";
      case 3:
        return "server unavailable";
      case 4:
        return "bad user name or password";
      case 5:
        return "not authorized";
      default:
        return "refused with return code " + std::to_string(code);
    }
  }
  switch (code) {
    case 0x00:
      return "success";
    case 0x04:
      return "disconnect with will message";
    case 0x10:
      return "no matching subscribers";
    case 0x80:
      return "unspecified error";
    case 0x81:
      return "malformed packet";
    case 0x82:
      return "protocol error";
    case 0x83:
      return "implementation specific error";
    case 0x84:
      return "unsupported protocol version";
    case 0x85:
      return "client identifier not valid";
    case 0x86:
      return "bad user name or password";
    case 0x87:
      return "not authorized";
    case 0x88:
      return "server unavailable";
    case 0x89:
      return "server busy";
    case 0x8A:
      return "banned";
    case 0x8B:
      return "server shutting down";
    case 0x8C:
      return "bad authentication method";
    case 0x8D:
      return "keep alive timeout";
    case 0x8E:
      return "session taken over";
    case 0x8F:
      return "topic filter invalid";
    case 0x90:
      return "topic name invalid";
    case 0x93:
      return "receive maximum exceeded";
    case 0x94:
      return "topic alias invalid";
    case 0x95:
      return "packet too large";
    case 0x96:
      return "message rate too high";
    case 0x97:
      return "quota exceeded";
    case 0x98:
      return "administrative action";
    case 0x99:
      return "payload format invalid";
    case 0x9A:
      return "retain not supported";
    case 0x9B:
      return "QoS not supported";
    case 0x9C:
      return "use another server";
    case 0x9D:
      return "server moved";
    case 0x9F:
      return "connection rate exceeded";
    case 0xA0:
      return "maximum connect time";
    default:
      return "reason code " + std::to_string(code);
  }
}

}  // namespace kavro::mqtt
