// The segment reader on bytes: every cut and every flipped byte of a record
// ends the scan at the last sound record, and never reads past the input.
#include "store/segment_format.h"

#include <gtest/gtest.h>

namespace kavro::store {
namespace {

std::string segmentOf(std::initializer_list<std::pair<std::string, std::string>> msgs,
                      uint64_t firstSeq = 1) {
  std::string s = encodeHeader();
  uint64_t seq = firstSeq;
  for (const auto& [t, p] : msgs) encodeRecord(s, seq++, 1'700'000'000'000, t, p);
  return s;
}

const std::string kTwo =
    segmentOf({{"metrics/h/cpu/usage", "{\"value\":1}"}, {"metrics/h/mem/used", "{\"value\":2}"}});

TEST(SegmentFormat, ReadsWhatItWrote) {
  auto scan = scanSegment(kTwo);
  EXPECT_EQ(scan.damage, Damage::kNone);
  ASSERT_EQ(scan.messages.size(), 2u);
  EXPECT_EQ(scan.messages[0].seq, 1u);
  EXPECT_EQ(scan.messages[1].topic, "metrics/h/mem/used");
  EXPECT_EQ(scan.messages[1].payload, "{\"value\":2}");
  EXPECT_EQ(scan.validBytes, kTwo.size());
  EXPECT_EQ(scan.version, kFormatVersion);
}

TEST(SegmentFormat, EveryCutOfTheLastRecordKeepsTheFirst) {
  const size_t firstEnd = kHeaderSize + recordSize("metrics/h/cpu/usage", "{\"value\":1}");
  for (size_t cut = firstEnd + 1; cut < kTwo.size(); ++cut) {
    auto scan = scanSegment(std::string_view(kTwo).substr(0, cut));
    EXPECT_EQ(scan.damage, Damage::kTruncated) << cut;
    ASSERT_EQ(scan.messages.size(), 1u) << cut;
    EXPECT_EQ(scan.validBytes, firstEnd) << cut;
  }
  auto atBoundary = scanSegment(std::string_view(kTwo).substr(0, firstEnd));
  EXPECT_EQ(atBoundary.damage, Damage::kNone);
  EXPECT_EQ(atBoundary.messages.size(), 1u);
}

TEST(SegmentFormat, CutsInsideTheHeader) {
  EXPECT_EQ(scanSegment("").damage, Damage::kEmpty);
  for (size_t cut = 1; cut < kHeaderSize; ++cut) {
    auto scan = scanSegment(std::string_view(kTwo).substr(0, cut));
    EXPECT_EQ(scan.damage, Damage::kBadHeader) << cut;
    EXPECT_TRUE(scan.messages.empty());
  }
  auto headerOnly = scanSegment(std::string_view(kTwo).substr(0, kHeaderSize));
  EXPECT_EQ(headerOnly.damage, Damage::kNone);
  EXPECT_TRUE(headerOnly.messages.empty());
}

TEST(SegmentFormat, EveryFlippedByteOfARecordIsFound) {
  const size_t firstEnd = kHeaderSize + recordSize("metrics/h/cpu/usage", "{\"value\":1}");
  for (size_t at = firstEnd; at < kTwo.size(); ++at) {
    std::string bad = kTwo;
    bad[at] = static_cast<char>(bad[at] ^ 0x10);
    auto scan = scanSegment(bad);
    EXPECT_NE(scan.damage, Damage::kNone) << at;
    ASSERT_EQ(scan.messages.size(), 1u) << at;
    EXPECT_EQ(scan.messages[0].topic, "metrics/h/cpu/usage");
  }
}

TEST(SegmentFormat, HeadersThatAreNotOurs) {
  struct Case {
    const char* name;
    size_t at;
    char value;
    Damage want;
  };
  const Case cases[] = {
      {"magic", 0, 'X', Damage::kBadHeader},
      {"future version", 8, static_cast<char>(kFormatVersion + 1), Damage::kFutureVersion},
      {"version zero", 8, 0, Damage::kBadHeader},
  };
  for (const auto& c : cases) {
    std::string bad = kTwo;
    bad[c.at] = c.value;
    auto scan = scanSegment(bad);
    EXPECT_EQ(scan.damage, c.want) << c.name;
    EXPECT_TRUE(scan.messages.empty()) << c.name;
  }
}

TEST(SegmentFormat, SequenceMustGrow) {
  std::string s = encodeHeader();
  encodeRecord(s, 5, 0, "a", "1");
  encodeRecord(s, 5, 0, "a", "2");
  auto scan = scanSegment(s);
  EXPECT_EQ(scan.damage, Damage::kCorrupt);
  EXPECT_EQ(scan.messages.size(), 1u);
}

TEST(SegmentFormat, AckSlotsNewerSoundOneWins) {
  const std::string a = encodeAckSlot(10, 1), b = encodeAckSlot(20, 2);
  EXPECT_EQ(scanAck(a + b).acked, 20u);
  EXPECT_EQ(scanAck(encodeAckSlot(30, 3) + b).acked, 30u);
  // A torn write of the newer slot leaves the older one.
  std::string torn = a + b;
  torn[kAckSlotSize + 3] ^= 1;
  EXPECT_EQ(scanAck(torn).acked, 10u);
  // The counter may wrap.
  EXPECT_EQ(scanAck(encodeAckSlot(7, 0xFFFFFFFFu) + encodeAckSlot(8, 0)).acked, 8u);
  EXPECT_EQ(scanAck("").slot, -1);
  EXPECT_EQ(scanAck(std::string(kAckFileSize, '\0')).slot, -1);
  EXPECT_EQ(scanAck(a.substr(0, 9)).slot, -1);
}

// The topic's length field has 16 bits and the reader refuses a body over
// kMaxBodySize: what the format cannot hold is not written at all.
TEST(SegmentFormat, RefusesWhatItCannotRepresent) {
  struct Case {
    size_t topic, payload;
    bool written;
  } cases[] = {
      {kMaxTopicSize, 10, true},
      {kMaxTopicSize + 1, 10, false},
      {70'027, 10, false},
      {10, kMaxBodySize - kBodyFixedSize - 10, true},
      {10, kMaxBodySize - kBodyFixedSize - 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.topic) + "/" + std::to_string(c.payload));
    std::string out = "prefix";
    const std::string topic(c.topic, 't'), payload(c.payload, 'p');
    EXPECT_EQ(encodeRecord(out, 7, 1'700'000'000'000, topic, payload), c.written);
    if (!c.written) {
      EXPECT_EQ(out, "prefix");
      continue;
    }
    size_t used = 0;
    Damage d = Damage::kNone;
    auto m = readRecord(std::string_view(out).substr(6), kFormatVersion, used, d);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->appendedMs, 1'700'000'000'000);
    EXPECT_EQ(m->topic.size(), c.topic);
    EXPECT_EQ(m->payload.size(), c.payload);
  }
}

// A segment as the first release wrote it, byte for byte: still read.
TEST(SegmentFormat, ReadsTheFirstReleasesFiles) {
  const std::string header("KAVROSEG\x01\x00\x00\x00\x00\x00\x00\x00", 16);
  // body: seq 5, topic "t/x" (3), payload "{}"
  const std::string body("\x05\x00\x00\x00\x00\x00\x00\x00\x03\x00t/x{}", 15);
  std::string file = header;
  file += std::string("\x0f\x00\x00\x00", 4);
  const uint32_t crc = crc32(body);
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
  file += body;
  auto scan = scanSegment(file);
  EXPECT_EQ(scan.damage, Damage::kNone);
  ASSERT_EQ(scan.messages.size(), 1u);
  EXPECT_EQ(scan.messages[0].seq, 5u);
  EXPECT_EQ(scan.messages[0].topic, "t/x");
  EXPECT_EQ(scan.messages[0].payload, "{}");
  EXPECT_EQ(scan.messages[0].appendedMs, 0);  // not known
}

}  // namespace
}  // namespace kavro::store
