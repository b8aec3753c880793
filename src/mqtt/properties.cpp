#include "mqtt/properties.h"

#include <bitset>

#include "mqtt/bytes.h"

namespace kavro::mqtt {

namespace {

enum Id : uint8_t {
  kPayloadFormat = 0x01,
  kMessageExpiry = 0x02,
  kContentType = 0x03,
  kResponseTopic = 0x08,
  kCorrelationData = 0x09,
  kSubscriptionId = 0x0B,
  kSessionExpiry = 0x11,
  kAssignedClientId = 0x12,
  kServerKeepAlive = 0x13,
  kAuthMethod = 0x15,
  kAuthData = 0x16,
  kRequestProblemInfo = 0x17,
  kWillDelay = 0x18,
  kRequestResponseInfo = 0x19,
  kResponseInfo = 0x1A,
  kServerReference = 0x1C,
  kReasonString = 0x1F,
  kReceiveMaximum = 0x21,
  kTopicAliasMaximum = 0x22,
  kTopicAlias = 0x23,
  kMaximumQos = 0x24,
  kRetainAvailable = 0x25,
  kUserProperty = 0x26,
  kMaximumPacketSize = 0x27,
  kWildcardAvailable = 0x28,
  kSubscriptionIdAvailable = 0x29,
  kSharedAvailable = 0x2A,
};

// The value forms of the standard's property table.
enum class Form { kNone, kByte, kTwo, kFour, kVarint, kString, kBinary, kPair };

Form formOf(uint8_t id) {
  switch (id) {
    case kPayloadFormat:
    case kRequestProblemInfo:
    case kRequestResponseInfo:
    case kMaximumQos:
    case kRetainAvailable:
    case kWildcardAvailable:
    case kSubscriptionIdAvailable:
    case kSharedAvailable:
      return Form::kByte;
    case kServerKeepAlive:
    case kReceiveMaximum:
    case kTopicAliasMaximum:
    case kTopicAlias:
      return Form::kTwo;
    case kMessageExpiry:
    case kSessionExpiry:
    case kWillDelay:
    case kMaximumPacketSize:
      return Form::kFour;
    case kSubscriptionId:
      return Form::kVarint;
    case kContentType:
    case kResponseTopic:
    case kAssignedClientId:
    case kAuthMethod:
    case kResponseInfo:
    case kServerReference:
    case kReasonString:
      return Form::kString;
    case kCorrelationData:
    case kAuthData:
      return Form::kBinary;
    case kUserProperty:
      return Form::kPair;
    default:
      return Form::kNone;
  }
}

void putByte(std::string& out, uint8_t id, const std::optional<uint8_t>& v) {
  if (!v) return;
  putU8(out, id);
  putU8(out, *v);
}
void putTwo(std::string& out, uint8_t id, const std::optional<uint16_t>& v) {
  if (!v) return;
  putU8(out, id);
  putU16(out, *v);
}
void putFour(std::string& out, uint8_t id, const std::optional<uint32_t>& v) {
  if (!v) return;
  putU8(out, id);
  putU32(out, *v);
}
void putText(std::string& out, uint8_t id, const std::optional<std::string>& v) {
  if (!v) return;
  putU8(out, id);
  putString(out, *v);
}

std::string body(const Properties& p) {
  std::string out;
  putByte(out, kPayloadFormat, p.payloadFormat);
  putFour(out, kMessageExpiry, p.messageExpiry);
  putText(out, kContentType, p.contentType);
  putFour(out, kSessionExpiry, p.sessionExpiry);
  putText(out, kAssignedClientId, p.assignedClientId);
  putTwo(out, kServerKeepAlive, p.serverKeepAlive);
  putText(out, kReasonString, p.reasonString);
  putTwo(out, kReceiveMaximum, p.receiveMaximum);
  putTwo(out, kTopicAliasMaximum, p.topicAliasMaximum);
  putTwo(out, kTopicAlias, p.topicAlias);
  putByte(out, kMaximumQos, p.maximumQos);
  putByte(out, kRetainAvailable, p.retainAvailable);
  for (const auto& [k, v] : p.userProperties) {
    putU8(out, kUserProperty);
    putString(out, k);
    putString(out, v);
  }
  putFour(out, kMaximumPacketSize, p.maximumPacketSize);
  return out;
}

}  // namespace

void encodeProperties(std::string& out, const Properties& p) {
  // Nearly every packet carries none: no temporary then.
  if (p == Properties{}) {
    out.push_back('\0');
    return;
  }
  const std::string b = body(p);
  putVarint(out, static_cast<uint32_t>(b.size()));
  out.append(b);
}

size_t propertiesSize(const Properties& p) {
  if (p == Properties{}) return 1;
  const size_t n = body(p).size();
  return varintSize(static_cast<uint32_t>(n)) + n;
}

Properties readProperties(Reader& in) {
  Properties p;
  const uint32_t length = in.varint();
  Reader r(in.bytes(length));
  if (!in.ok()) return p;
  std::bitset<256> seen;
  auto once = [&](uint8_t id) {
    if (id != kUserProperty && seen.test(id)) r.fail("property " + std::to_string(id) + " twice");
    seen.set(id);
  };
  while (r.ok() && !r.empty()) {
    const uint32_t id32 = r.varint();
    if (!r.ok()) break;
    const Form form = id32 < 0x80 ? formOf(static_cast<uint8_t>(id32)) : Form::kNone;
    if (form == Form::kNone) {
      r.fail("unknown property " + std::to_string(id32));
      break;
    }
    const auto id = static_cast<uint8_t>(id32);
    once(id);
    switch (form) {
      case Form::kByte: {
        const uint8_t v = r.u8();
        if (v > 1) r.fail("property " + std::to_string(id) + " out of range");
        if (id == kPayloadFormat) p.payloadFormat = v;
        if (id == kMaximumQos) p.maximumQos = v;
        if (id == kRetainAvailable) p.retainAvailable = v;
        break;
      }
      case Form::kTwo: {
        const uint16_t v = r.u16();
        if (id == kReceiveMaximum && v == 0) r.fail("receive maximum of 0");
        if (id == kTopicAlias && v == 0) r.fail("topic alias 0");
        if (id == kServerKeepAlive) p.serverKeepAlive = v;
        if (id == kReceiveMaximum) p.receiveMaximum = v;
        if (id == kTopicAliasMaximum) p.topicAliasMaximum = v;
        if (id == kTopicAlias) p.topicAlias = v;
        break;
      }
      case Form::kFour: {
        const uint32_t v = r.u32();
        if (id == kMaximumPacketSize && v == 0) r.fail("maximum packet size of 0");
        if (id == kMessageExpiry) p.messageExpiry = v;
        if (id == kSessionExpiry) p.sessionExpiry = v;
        if (id == kMaximumPacketSize) p.maximumPacketSize = v;
        break;
      }
      case Form::kVarint:
        if (r.varint() == 0 && r.ok()) r.fail("subscription identifier 0");
        break;
      case Form::kString: {
        const std::string_view v = r.utf8();
        if (id == kContentType) p.contentType = std::string(v);
        if (id == kAssignedClientId) p.assignedClientId = std::string(v);
        if (id == kReasonString) p.reasonString = std::string(v);
        break;
      }
      case Form::kBinary:
        r.binary();
        break;
      case Form::kPair: {
        const std::string_view k = r.utf8();
        const std::string_view v = r.utf8();
        if (r.ok()) p.userProperties.emplace_back(k, v);
        break;
      }
      case Form::kNone:
        break;
    }
  }
  if (!r.ok()) in.fail("properties: " + r.problem());
  return p;
}

}  // namespace kavro::mqtt
