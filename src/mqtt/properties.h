// MQTT 5 properties: the ones a client of ours writes or acts on are kept
// by name; every other property the standard defines is read (so a packet
// carrying it is sound) and dropped. An identifier the standard does not
// define, a property twice where once is the rule, or a value out of its
// range makes the packet malformed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace kavro::mqtt {

class Reader;

struct Properties {
  std::optional<uint8_t> payloadFormat;                             // 0x01
  std::optional<uint32_t> messageExpiry;                            // 0x02
  std::optional<std::string> contentType;                           // 0x03
  std::optional<uint32_t> sessionExpiry;                            // 0x11
  std::optional<std::string> assignedClientId;                      // 0x12
  std::optional<uint16_t> serverKeepAlive;                          // 0x13
  std::optional<std::string> reasonString;                          // 0x1F
  std::optional<uint16_t> receiveMaximum;                           // 0x21
  std::optional<uint16_t> topicAliasMaximum;                        // 0x22
  std::optional<uint16_t> topicAlias;                               // 0x23
  std::optional<uint8_t> maximumQos;                                // 0x24
  std::optional<uint8_t> retainAvailable;                           // 0x25
  std::optional<uint32_t> maximumPacketSize;                        // 0x27
  std::vector<std::pair<std::string, std::string>> userProperties;  // 0x26

  bool operator==(const Properties&) const = default;
};

// Appends the Property Length and the properties.
void encodeProperties(std::string& out, const Properties& p);
// The bytes encodeProperties() appends.
size_t propertiesSize(const Properties& p);
// Reads the Property Length and the properties; a failure is recorded in
// the reader.
Properties readProperties(Reader& in);

}  // namespace kavro::mqtt
