#include "store/segment_format.h"

#include <array>

namespace kavro::store {

namespace {

constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = makeCrcTable();

void putLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t getLe(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    v |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  }
  return v;
}

}  // namespace

std::string_view damageText(Damage d) {
  switch (d) {
    case Damage::kNone:
      return "sound";
    case Damage::kEmpty:
      return "the file is empty";
    case Damage::kBadHeader:
      return "the file is not a store segment";
    case Damage::kFutureVersion:
      return "the file comes from a newer format version";
    case Damage::kTruncated:
      return "a record is cut short";
    case Damage::kCorrupt:
      return "a record is damaged";
  }
  return "damaged";
}

uint32_t crc32(std::string_view bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (char ch : bytes) c = kCrcTable[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string encodeHeader(uint32_t version) {
  std::string h(kSegmentMagic);
  putLe(h, version, 4);
  putLe(h, 0, 4);
  return h;
}

size_t recordSize(std::string_view topic, std::string_view payload, uint32_t version) {
  return kRecordHeaderSize + bodyFixedSize(version) + topic.size() + payload.size();
}

bool encodeRecord(std::string& out, uint64_t seq, int64_t appendedMs, std::string_view topic,
                  std::string_view payload, uint32_t version) {
  const size_t fixed = bodyFixedSize(version);
  if (topic.size() > kMaxTopicSize || fixed + topic.size() + payload.size() > kMaxBodySize) {
    return false;
  }
  std::string body;
  body.reserve(fixed + topic.size() + payload.size());
  putLe(body, seq, 8);
  if (version >= 2) putLe(body, static_cast<uint64_t>(appendedMs), 8);
  putLe(body, topic.size(), 2);
  body.append(topic);
  body.append(payload);
  putLe(out, body.size(), 4);
  putLe(out, crc32(body), 4);
  out.append(body);
  return true;
}

std::optional<Message> readRecord(std::string_view bytes, uint32_t version, size_t& used,
                                  Damage& damage) {
  used = 0;
  const size_t fixed = bodyFixedSize(version);
  if (bytes.size() < kRecordHeaderSize) {
    damage = Damage::kTruncated;
    return std::nullopt;
  }
  const uint64_t len = getLe(bytes, 0, 4);
  const uint32_t crc = static_cast<uint32_t>(getLe(bytes, 4, 4));
  if (len < fixed || len > kMaxBodySize) {
    damage = Damage::kCorrupt;
    return std::nullopt;
  }
  if (bytes.size() - kRecordHeaderSize < len) {
    damage = Damage::kTruncated;
    return std::nullopt;
  }
  const std::string_view body = bytes.substr(kRecordHeaderSize, len);
  const size_t topicLen = getLe(body, fixed - 2, 2);
  if (crc32(body) != crc || fixed + topicLen > body.size()) {
    damage = Damage::kCorrupt;
    return std::nullopt;
  }
  Message m;
  m.seq = getLe(body, 0, 8);
  if (version >= 2) m.appendedMs = static_cast<int64_t>(getLe(body, 8, 8));
  m.topic.assign(body.substr(fixed, topicLen));
  m.payload.assign(body.substr(fixed + topicLen));
  used = kRecordHeaderSize + len;
  damage = Damage::kNone;
  return m;
}

SegmentScan scanSegment(std::string_view bytes) {
  SegmentScan scan;
  if (bytes.empty()) {
    scan.damage = Damage::kEmpty;
    return scan;
  }
  if (bytes.size() < kHeaderSize || bytes.substr(0, kSegmentMagic.size()) != kSegmentMagic) {
    scan.damage = Damage::kBadHeader;
    return scan;
  }
  scan.version = static_cast<uint32_t>(getLe(bytes, 8, 4));
  if (scan.version > kFormatVersion) {
    scan.damage = Damage::kFutureVersion;
    return scan;
  }
  if (scan.version == 0) {
    scan.damage = Damage::kBadHeader;
    return scan;
  }
  size_t at = kHeaderSize;
  scan.validBytes = at;
  while (at < bytes.size()) {
    size_t used = 0;
    Damage d = Damage::kNone;
    auto m = readRecord(bytes.substr(at), scan.version, used, d);
    if (!m) {
      scan.damage = d;
      break;
    }
    if (!scan.messages.empty() && m->seq <= scan.messages.back().seq) {
      scan.damage = Damage::kCorrupt;
      break;
    }
    scan.messages.push_back(std::move(*m));
    at += used;
    scan.validBytes = at;
  }
  return scan;
}

std::string encodeAckSlot(uint64_t acked, uint32_t counter) {
  std::string s;
  putLe(s, acked, 8);
  putLe(s, counter, 4);
  putLe(s, crc32(s), 4);
  return s;
}

AckState scanAck(std::string_view bytes) {
  AckState best;
  for (int slot = 0; slot < 2; ++slot) {
    const size_t at = slot * kAckSlotSize;
    if (bytes.size() < at + kAckSlotSize) break;
    const std::string_view s = bytes.substr(at, kAckSlotSize);
    if (crc32(s.substr(0, 12)) != static_cast<uint32_t>(getLe(s, 12, 4))) continue;
    const uint32_t counter = static_cast<uint32_t>(getLe(s, 8, 4));
    // Serial comparison, so the counter may wrap.
    if (best.slot < 0 || static_cast<int32_t>(counter - best.counter) > 0) {
      best = {getLe(s, 0, 8), counter, slot};
    }
  }
  return best;
}

}  // namespace kavro::store
