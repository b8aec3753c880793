// MQTT control packets as bytes, for versions 3.1, 3.1.1 and 5: encoding
// and decoding of every packet a client of ours sends or receives, and of
// their counterparts (so that tests and a stand-in broker can speak the
// other side). Pure functions over bytes; no state, no I/O.
//
// Decoding is strict: a packet whose lengths, flags, strings or properties
// do not follow the standard is an error value naming what is wrong (the
// caller closes the connection as a protocol error). Nothing read from the
// peer can make a decoder read past the bytes it was given or allocate more
// than those bytes' worth.
//
// Decoded packets refer to the frame's bytes (string_view): they live as
// long as the buffer the frame came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "mqtt/properties.h"

namespace kavro::mqtt {

// The protocol level byte of CONNECT.
enum class Version : uint8_t { k31 = 3, k311 = 4, k5 = 5 };

std::string_view versionName(Version v);  // "3.1", "3.1.1", "5"

enum class PacketType : uint8_t {
  kConnect = 1,
  kConnAck = 2,
  kPublish = 3,
  kPubAck = 4,
  kPubRec = 5,
  kPubRel = 6,
  kPubComp = 7,
  kSubscribe = 8,
  kSubAck = 9,
  kUnsubscribe = 10,
  kUnsubAck = 11,
  kPingReq = 12,
  kPingResp = 13,
  kDisconnect = 14,
  kAuth = 15,
};

// The largest Remaining Length the four-byte encoding can carry.
inline constexpr uint32_t kMaxRemainingLength = 268'435'455;

// One whole packet split off a byte stream: its type, the four flag bits of
// the first byte, and the bytes after the fixed header.
struct Frame {
  PacketType type{};
  uint8_t flags = 0;
  std::string_view body;
  size_t size = 0;  // fixed header included
};

// Splits the first packet off `bytes`. nullopt when more bytes are needed;
// an error when the fixed header is malformed or the packet is larger than
// `maxSize` (whole packet, fixed header included), which the caller treats
// as a protocol error without waiting for the rest.
Result<std::optional<Frame>> nextFrame(std::string_view bytes, uint32_t maxSize);

struct Will {
  std::string topic;
  std::string payload;
  uint8_t qos = 1;
  bool retain = true;
  Properties props;  // 5 only
};

struct Connect {
  Version version = Version::k311;
  std::string clientId;
  bool cleanStart = true;
  uint16_t keepAlive = 0;
  std::optional<Will> will;
  std::optional<std::string> username;
  std::optional<std::string> password;  // only with a user name before 5
  Properties props;                     // 5 only
};

struct ConnAck {
  bool sessionPresent = false;
  // 3.x: the return code (0 accepted, 1–5 refused); 5: the reason code.
  uint8_t code = 0;
  Properties props;
  // A two-byte CONNACK in answer to a version 5 CONNECT: a broker that does
  // not speak 5 and answered in its own version's form.
  bool oldForm = false;
};

struct Publish {
  std::string_view topic;
  std::string_view payload;
  uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  uint16_t packetId = 0;  // QoS 1 and 2
  Properties props;
};

// PUBACK, and the other acknowledgements of one packet identifier.
struct Ack {
  uint16_t packetId = 0;
  uint8_t code = 0;  // 5 only; 0 = success
  Properties props;
};

struct Subscription {
  std::string filter;
  uint8_t options = 0;  // the maximum QoS in bits 0–1; 5 adds more bits
};

struct Subscribe {
  uint16_t packetId = 0;
  std::vector<Subscription> subscriptions;
  Properties props;
};

struct SubAck {
  uint16_t packetId = 0;
  std::vector<uint8_t> codes;  // granted QoS, or 0x80 and up for a failure
  Properties props;
};

struct Unsubscribe {
  uint16_t packetId = 0;
  std::vector<std::string> filters;
  Properties props;
};

struct UnsubAck {
  uint16_t packetId = 0;
  std::vector<uint8_t> codes;  // 5 only
  Properties props;
};

struct Disconnect {
  uint8_t code = 0;  // 5 only
  Properties props;
};

// Encoders append one whole packet to `out`. They do not check limits the
// broker sets; encodedSize() tells the size beforehand.
void encode(std::string& out, const Connect& p);
void encode(std::string& out, const ConnAck& p, Version v);
void encode(std::string& out, const Publish& p, Version v);
void encodeAck(std::string& out, PacketType type, const Ack& p, Version v);
void encode(std::string& out, const Subscribe& p, Version v);
void encode(std::string& out, const SubAck& p, Version v);
void encode(std::string& out, const Unsubscribe& p, Version v);
void encode(std::string& out, const UnsubAck& p, Version v);
void encodePingReq(std::string& out);
void encodePingResp(std::string& out);
void encode(std::string& out, const Disconnect& p, Version v);

// The whole size of a PUBLISH as encode() would write it.
size_t encodedSize(const Publish& p, Version v);

// Decoders for a frame of the matching type. The version is the
// connection's (for CONNECT it is read from the packet).
Result<Connect> decodeConnect(const Frame& f);
Result<ConnAck> decodeConnAck(const Frame& f, Version v);
Result<Publish> decodePublish(const Frame& f, Version v);
Result<Ack> decodeAck(const Frame& f, Version v);  // PUBACK, PUBREC, PUBREL, PUBCOMP
Result<Subscribe> decodeSubscribe(const Frame& f, Version v);
Result<SubAck> decodeSubAck(const Frame& f, Version v);
Result<Unsubscribe> decodeUnsubscribe(const Frame& f, Version v);
Result<UnsubAck> decodeUnsubAck(const Frame& f, Version v);
Status decodeEmpty(const Frame& f);  // PINGREQ, PINGRESP, and DISCONNECT before 5
Result<Disconnect> decodeDisconnect(const Frame& f, Version v);

// Words for a reason code of 5 ("not authorized"), or for a CONNACK return
// code of 3.x when `connack3` ("bad user name or password").
std::string reasonText(uint8_t code, bool connack3 = false);

}  // namespace kavro::mqtt
