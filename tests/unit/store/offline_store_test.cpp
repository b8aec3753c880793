// The store on a real directory: resuming after acknowledged messages,
// sending again what was under way, the byte bound, and every kind of
// damage found at open.
#include "store/offline_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/log_capture.h"
#include "support/subprocess.h"

namespace kavro::store {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

void appendN(OfflineStore& s, int from, int n, const std::string& payloadPad = "") {
  std::vector<std::string> payloads;
  for (int i = from; i < from + n; ++i) payloads.push_back(std::to_string(i) + payloadPad);
  std::vector<Outgoing> batch;
  for (const auto& p : payloads) batch.push_back({"t", p});
  s.append(batch);
}

std::vector<std::string> payloadsOf(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.payload.substr(0, m.payload.find(' ')));
  return out;
}

void ackAll(OfflineStore& s, const std::vector<Message>& ms) {
  for (const auto& m : ms) s.ack(m.seq);
}

std::vector<fs::path> entries(const std::string& dir, const std::string& ext) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ext) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OfflineStore, RestartResumesAfterTheAcknowledged) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/store";
  {
    auto s = openOfflineStore(dir, 1 << 20);
    EXPECT_TRUE(s->onDisk());
    appendN(*s, 1, 10);
    auto w = s->take(4);
    EXPECT_EQ(payloadsOf(w), (std::vector<std::string>{"1", "2", "3", "4"}));
    // Out of order: only the contiguous run from the oldest counts.
    s->ack(w[0].seq);
    s->ack(w[1].seq);
    s->ack(w[3].seq);
    s->persistAck();
    EXPECT_EQ(s->pending(), 8u);
  }
  auto s = openOfflineStore(dir, 1 << 20);
  EXPECT_EQ(s->pending(), 8u);
  auto w = s->take(100);
  ASSERT_EQ(w.size(), 8u);
  EXPECT_EQ(w.front().payload, "3");
  EXPECT_EQ(w.back().payload, "10");
  appendN(*s, 11, 2);
  EXPECT_EQ(payloadsOf(s->take(100)), (std::vector<std::string>{"11", "12"}));
}

TEST(OfflineStore, RewindHandsOutTheUnacknowledgedAgainInOrder) {
  TempDir tmp;
  auto s = openOfflineStore(tmp.path(), 1 << 20);
  appendN(*s, 1, 6);
  auto w = s->take(4);
  s->ack(w[0].seq);
  s->ack(w[2].seq);
  EXPECT_EQ(s->rewind(false), 2u);  // 2 and 4; 3 was acknowledged but is not first
  EXPECT_EQ(payloadsOf(s->take(100)), (std::vector<std::string>{"2", "3", "4", "5", "6"}));
}

TEST(OfflineStore, FullyAcknowledgedSegmentsAreDeleted) {
  TempDir tmp;
  auto s = openOfflineStore(tmp.path(), 64 * 1024);  // 16 KiB segments
  for (int i = 0; i < 40; ++i) appendN(*s, i * 10, 10, std::string(100, ' '));
  EXPECT_GT(entries(tmp.path(), ".seg").size(), 2u);
  for (int round = 0; round < 10; ++round) {
    auto w = s->take(1000);
    ackAll(*s, w);
  }
  s->persistAck();
  EXPECT_EQ(s->pending(), 0u);
  EXPECT_LE(entries(tmp.path(), ".seg").size(), 1u);
}

TEST(OfflineStore, TheBoundDropsTheOldestAndCountsThem) {
  TempDir tmp;
  auto s = openOfflineStore(tmp.path(), 64 * 1024);
  const std::string pad(200, ' ');
  for (int i = 0; i < 100; ++i) appendN(*s, i * 10, 10, pad);  // ~230 KB
  uintmax_t bytes = 0;
  for (const auto& p : entries(tmp.path(), ".seg")) bytes += fs::file_size(p);
  EXPECT_LE(bytes, 64u * 1024);
  const uint64_t dropped = s->takeDropped();
  EXPECT_GT(dropped, 600u);
  EXPECT_EQ(s->takeDropped(), 0u);
  EXPECT_EQ(s->pending(), 1000u - dropped);
  auto w = s->take(5000);
  ASSERT_EQ(w.size(), 1000u - dropped);
  EXPECT_EQ(payloadsOf(w).back(), "999");
  EXPECT_EQ(payloadsOf(w).front(), std::to_string(dropped));
  // The agent's figure keeps the whole count; takeDropped's does not.
  EXPECT_EQ(s->droppedTotal(), dropped);
}

// What the agent publishes as store_messages and store_bytes: the bytes
// follow the pending messages down to zero once all are acknowledged, on
// disk and in the memory fallback alike.
TEST(OfflineStore, PendingBytesFollowThePendingMessages) {
  TempDir tmp;
  for (bool onDisk : {true, false}) {
    SCOPED_TRACE(onDisk ? "disk" : "memory");
    const std::string dir = onDisk ? tmp.path() + "/store" : tmp.file("not-a-dir", "x") + "/store";
    LogCapture log;  // the memory fallback says so
    auto s = openOfflineStore(dir, 1 << 20);
    EXPECT_EQ(s->onDisk(), onDisk);
    EXPECT_EQ(s->pendingBytes(), 0u);
    const std::string pad(100, ' ');
    appendN(*s, 0, 20, pad);  // "t" + "<n>" + 100 blanks: about 103 bytes each
    EXPECT_EQ(s->pending(), 20u);
    EXPECT_GE(s->pendingBytes(), 20u * 102);
    EXPECT_LE(s->pendingBytes(), 20u * 140);
    auto w = s->take(10);
    ackAll(*s, w);
    EXPECT_EQ(s->pending(), 10u);
    EXPECT_GE(s->pendingBytes(), 10u * 102);
    EXPECT_LE(s->pendingBytes(), 10u * 140);
    ackAll(*s, s->take(100));
    EXPECT_EQ(s->pending(), 0u);
    EXPECT_EQ(s->pendingBytes(), 0u);
    EXPECT_EQ(s->droppedTotal(), 0u);
  }
}

// Damage as a crash, a disk or a person leaves it: the agent logs, sets the
// part aside and keeps what is sound.
TEST(OfflineStore, DamageFoundAtOpenIsSetAside) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& seg)> harm;
    size_t kept;  // of the 5 messages of the damaged (second) segment
    const char* logged;
  };
  const Case cases[] = {
      {"torn last record", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 3); }, 4,
       "a record is cut short"},
      {"flipped byte",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(fs::file_size(p) - 2));
         f.put('#');
       },
       4, "a record is damaged"},
      {"empty", [](const fs::path& p) { fs::resize_file(p, 0); }, 0, "the file is empty"},
      {"future version",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(8);
         f.put(9);
       },
       0, "newer format version"},
      {"directory",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       0, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    {
      auto s = openOfflineStore(tmp.path(), 4096 * 4);  // 4 KiB segments
      appendN(*s, 1, 5, std::string(700, ' '));
      appendN(*s, 6, 5, std::string(700, ' '));
      appendN(*s, 11, 1, std::string(700, ' '));
    }
    auto segs = entries(tmp.path(), ".seg");
    ASSERT_EQ(segs.size(), 3u);
    c.harm(segs[1]);
    LogCapture log;
    auto s = openOfflineStore(tmp.path(), 4096 * 4);
    EXPECT_TRUE(log.contains(c.logged)) << log.joined();
    EXPECT_TRUE(log.contains("set aside as " + segs[1].filename().string() + ".damaged"))
        << log.joined();
    EXPECT_TRUE(fs::exists(segs[1].string() + ".damaged"));
    auto w = s->take(100);
    EXPECT_EQ(w.size(), 5 + c.kept + 1);
    EXPECT_EQ(payloadsOf(w).back(), "11");
    EXPECT_TRUE(s->onDisk());
    appendN(*s, 12, 1);
    EXPECT_EQ(payloadsOf(s->take(100)), std::vector<std::string>{"12"});
  }
}

TEST(OfflineStore, DamagedAcknowledgementSendsEverythingAgain) {
  TempDir tmp;
  {
    auto s = openOfflineStore(tmp.path(), 1 << 20);
    appendN(*s, 1, 3);
    ackAll(*s, s->take(1));
    s->persistAck();
  }
  {
    std::ofstream f(tmp.path() + "/acknowledged", std::ios::binary | std::ios::trunc);
    f << std::string(32, 'x');
  }
  LogCapture log;
  auto s = openOfflineStore(tmp.path(), 1 << 20);
  EXPECT_TRUE(log.contains("acknowledgement record is damaged")) << log.joined();
  EXPECT_EQ(s->take(100).size(), 3u);
}

TEST(OfflineStore, AnUnusableDirectoryKeepsMessagesInMemory) {
  TempDir tmp;
  const std::string file = tmp.file("not-a-dir", "x");
  LogCapture log;
  auto s = openOfflineStore(file + "/store", 1 << 20);
  EXPECT_TRUE(log.contains("cannot be used")) << log.joined();
  EXPECT_FALSE(s->onDisk());
  appendN(*s, 1, 3);
  auto w = s->take(2);
  EXPECT_EQ(payloadsOf(w), (std::vector<std::string>{"1", "2"}));
  ackAll(*s, w);
  EXPECT_EQ(s->pending(), 1u);
  EXPECT_EQ(s->rewind(), 0u);
  EXPECT_EQ(payloadsOf(s->take(9)), std::vector<std::string>{"3"});
}

TEST(OfflineStore, MemoryFallbackIsBounded) {
  TempDir tmp;
  const std::string file = tmp.file("f", "x");
  auto s = openOfflineStore(file + "/store", 1 << 20);
  for (int i = 0; i < 20; ++i) appendN(*s, i * 1000, 1000);
  EXPECT_EQ(s->pending(), kMemoryBound);
  EXPECT_EQ(s->takeDropped(), 20000u - kMemoryBound);
}

// The rule the memory backlog has too: a message under way when a second
// connection drops is given up, in its place in the order, and the
// acknowledgement point moves over it, also across a restart.
TEST(OfflineStore, AMessageLostWithTwoConnectionsIsGivenUp) {
  struct Case {
    std::vector<bool> rewinds;  // true: lost with a connection; each after a take of 1 ("1")
    std::vector<std::string> next;
    size_t givenUp;
  } cases[] = {
      {{true}, {"1", "2", "3"}, 0},
      {{false, false, true}, {"1", "2", "3"}, 0},
      {{true, true}, {"2", "3"}, 1},
      {{true, false, true}, {"2", "3"}, 1},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    {
      auto s = openOfflineStore(tmp.path(), 1 << 20);
      appendN(*s, 1, 3);
      for (bool lost : c.rewinds) {
        ASSERT_EQ(payloadsOf(s->take(1)), std::vector<std::string>{"1"});
        s->rewind(lost);
      }
      const auto given = s->takeGivenUp();
      ASSERT_EQ(given.size(), c.givenUp);
      if (!given.empty()) {
        EXPECT_EQ(given[0].topic, "t");
        EXPECT_EQ(given[0].bytes, 2u);
      }
      // What is left, taken and acknowledged in turn (a message lost once
      // goes alone).
      std::vector<std::string> rest;
      for (int i = 0; i < 10; ++i) {
        auto w = s->take(10);
        if (w.empty()) break;
        for (const auto& p : payloadsOf(w)) rest.push_back(p);
        ackAll(*s, w);
      }
      EXPECT_EQ(rest, c.next);
      EXPECT_EQ(s->pending(), 0u);
      s->persistAck();
    }
    auto s = openOfflineStore(tmp.path(), 1 << 20);
    EXPECT_EQ(s->pending(), 0u);
  }
}

// Only what was handed over on the dropped connection is charged: what
// waited behind a message that went alone keeps its chances.
TEST(OfflineStore, OnlyWhatWasUnderWayIsCharged) {
  TempDir tmp;
  auto s = openOfflineStore(tmp.path(), 1 << 20);
  appendN(*s, 1, 3);
  s->take(1);
  EXPECT_EQ(s->rewind(true), 1u);
  s->take(1);
  EXPECT_EQ(s->rewind(true), 0u);  // "1", the second time
  EXPECT_EQ(s->takeGivenUp().size(), 1u);
  EXPECT_EQ(payloadsOf(s->take(10)), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(s->rewind(true), 2u);  // their first loss
  EXPECT_TRUE(s->takeGivenUp().empty());
  for (const char* alone : {"2", "3"}) {
    auto w = s->take(10);
    EXPECT_EQ(payloadsOf(w), std::vector<std::string>{alone});
    EXPECT_TRUE(s->take(10).empty());  // nothing beside it while it is under way
    ackAll(*s, w);
  }
  EXPECT_EQ(s->pending(), 0u);
}

TEST(OfflineStore, AGivenUpMessageIsPassedOver) {
  TempDir tmp;
  auto s = openOfflineStore(tmp.path(), 1 << 20);
  appendN(*s, 1, 3);
  auto w = s->take(3);
  s->giveUp(w[1].seq);
  s->ack(w[0].seq);
  s->ack(w[2].seq);
  EXPECT_EQ(s->pending(), 0u);
  EXPECT_EQ(s->rewind(true), 0u);
  EXPECT_TRUE(s->take(10).empty());
}

// A topic longer than the record's 16-bit length field once came back as a
// shorter topic and a payload that began with the rest of it. Such a message
// is refused whole; the messages beside it are stored.
TEST(OfflineStore, AMessageTheFormatCannotHoldIsRefusedNotCut) {
  TempDir tmp;
  LogCapture log;
  const std::string longTopic(70'027, 'x');
  {
    auto s = openOfflineStore(tmp.path(), 1 << 20);
    const std::vector<Outgoing> batch = {{"a", "1"}, {longTopic, "2"}, {"c", "3"}};
    s->append(batch);
    EXPECT_EQ(s->pending(), 2u);
    EXPECT_EQ(s->takeDropped(), 1u);
  }
  EXPECT_TRUE(
      log.contains("store: a message of 1 bytes to a topic of 70027 bytes cannot be stored"))
      << log.joined();
  auto s = openOfflineStore(tmp.path(), 1 << 20);
  const auto w = s->take(10);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].topic, "a");
  EXPECT_EQ(w[1].topic, "c");
  EXPECT_EQ(w[1].payload, "3");
  EXPECT_EQ(w[1].seq, w[0].seq + 1);  // no gap in the sequence
}

// A store directory from the first release (version 1 segments, no append
// time) is taken over as it is; new messages go to a segment of the current
// version, with their append time.
TEST(OfflineStore, TakesOverTheFirstReleasesFiles) {
  TempDir tmp;
  std::string old = encodeHeader(1);
  encodeRecord(old, 1, 0, "t", "1", 1);
  encodeRecord(old, 2, 0, "t", "2", 1);
  tmp.file("00000000000000000001.seg", old);
  auto s = openOfflineStore(tmp.path(), 1 << 20);
  appendN(*s, 3, 1);
  const auto w = s->take(10);
  EXPECT_EQ(payloadsOf(w), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(w[0].appendedMs, 0);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_NEAR(static_cast<double>(w[2].appendedMs), static_cast<double>(now), 60'000);
  ackAll(*s, w);
  EXPECT_EQ(s->pending(), 0u);
}

}  // namespace
}  // namespace kavro::store
