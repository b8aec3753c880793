// The on-disk form of the offline store's segment files, as pure functions
// over bytes so that every kind of damage can be tried without a disk.
//
// A segment file is a header followed by records:
//   header: "KAVROSEG" (8 bytes), format version (u32 LE), reserved (u32, 0)
//   record: body length (u32 LE), CRC-32 of the body (u32 LE), body
//   body:   sequence number (u64 LE), [version 2: appended at, Unix
//           milliseconds (u64 LE)], topic length (u16 LE), topic, payload
// Version 2 adds the time of the append, so that a message whose time to
// live has run out is not sent; version 1 files (no time) are still read.
// Sequence numbers grow by one per message across all segments of a store;
// the acknowledgement file records the highest one the broker acknowledged
// in a contiguous run from the oldest.
//
// The acknowledgement file holds two slots of 16 bytes, written in turn:
//   slot: acknowledged sequence (u64 LE), write counter (u32 LE), CRC-32 of
//         the first 12 bytes (u32 LE)
// A torn slot write leaves the other slot valid, so at most one
// acknowledgement step is lost (those messages are sent again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::store {

inline constexpr std::string_view kSegmentMagic = "KAVROSEG";
inline constexpr uint32_t kFormatVersion = 2;
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kRecordHeaderSize = 8;
// Sequence, [time,] topic length.
constexpr size_t bodyFixedSize(uint32_t version) { return version >= 2 ? 18 : 10; }
inline constexpr size_t kBodyFixedSize = bodyFixedSize(kFormatVersion);
// No record is larger; a length field above it is damage, not a record.
inline constexpr size_t kMaxBodySize = 16 * 1024 * 1024;
inline constexpr size_t kAckSlotSize = 16;
inline constexpr size_t kAckFileSize = 2 * kAckSlotSize;

struct Message {
  uint64_t seq = 0;
  std::string topic;
  std::string payload;
  int64_t appendedMs = 0;  // Unix milliseconds; 0 when not known (an old file)
  bool resent = false;     // under way before, when a connection dropped
};

enum class Damage {
  kNone,
  kEmpty,          // no header at all (zero bytes)
  kBadHeader,      // not a segment file, or a header cut short
  kFutureVersion,  // written by a newer agent
  kTruncated,      // the last record is cut short (a write torn by a crash)
  kCorrupt,        // a record whose checksum, length or content does not hold
};

// Words for a log line ("a record is cut short").
std::string_view damageText(Damage d);

struct SegmentScan {
  std::vector<Message> messages;  // the sound records before any damage, in order
  size_t validBytes = 0;          // header plus those records
  Damage damage = Damage::kNone;
  uint32_t version = 0;  // as read from the header (0 when unreadable)
};

uint32_t crc32(std::string_view bytes);

std::string encodeHeader(uint32_t version = kFormatVersion);
// The longest topic a record holds (its length field has 16 bits), which
// is also the longest MQTT allows.
inline constexpr size_t kMaxTopicSize = 65'535;

// Appends one record to `out`. False, with nothing appended, for a message
// the format cannot hold: a topic over kMaxTopicSize, or a body over
// kMaxBodySize (which the reader would take for damage).
bool encodeRecord(std::string& out, uint64_t seq, int64_t appendedMs, std::string_view topic,
                  std::string_view payload, uint32_t version = kFormatVersion);
// The size encodeRecord adds.
size_t recordSize(std::string_view topic, std::string_view payload,
                  uint32_t version = kFormatVersion);

// Reads a whole segment file. Never fails: damage ends the scan and is
// reported with the sound prefix. Sequence numbers must grow inside a file;
// one that does not counts as corrupt.
SegmentScan scanSegment(std::string_view bytes);

// Reads one record of a file of `version` at the start of `bytes` (no
// header). nullopt with `damage` set when it is cut short or does not hold;
// `used` is its size.
std::optional<Message> readRecord(std::string_view bytes, uint32_t version, size_t& used,
                                  Damage& damage);

std::string encodeAckSlot(uint64_t acked, uint32_t counter);
struct AckState {
  uint64_t acked = 0;
  uint32_t counter = 0;  // the newer slot's write counter
  int slot = -1;         // which slot holds it; -1: neither is sound
};
// Reads an acknowledgement file; the sound slot with the higher counter wins.
AckState scanAck(std::string_view bytes);

}  // namespace kavro::store
