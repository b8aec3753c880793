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
  for (const auto& [t, p] : msgs) encodeRecord(s, seq++, t, p);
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
  encodeRecord(s, 5, "a", "1");
  encodeRecord(s, 5, "a", "2");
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

}  // namespace
}  // namespace kavro::store
