// The in-memory backlog: order, acknowledgements out of order, the bound,
// and the one second chance a message gets after a dropped connection.
#include <gtest/gtest.h>

#include "store/offline_store.h"

namespace kavro::store {
namespace {

void append(OfflineStore& s, std::initializer_list<std::string_view> payloads) {
  std::vector<Outgoing> batch;
  for (auto p : payloads) batch.push_back({std::string_view("t/"), p});
  s.append(batch);
}

std::string payloads(const std::vector<Message>& ms) {
  std::string out;
  for (const auto& m : ms) out += m.payload;
  return out;
}

TEST(MemoryStore, HandsOutInOrderAndForgetsWhatWasAcknowledged) {
  auto s = openMemoryStore(100);
  append(*s, {"a", "b", "c"});
  EXPECT_EQ(s->nextSeq(), 4u);
  auto w = s->take(2);
  EXPECT_EQ(payloads(w), "ab");
  s->ack(w[1].seq);  // out of order: "a" still waits
  EXPECT_EQ(s->pending(), 2u);
  EXPECT_EQ(s->inFlight(), 1u);
  s->ack(w[0].seq);
  EXPECT_EQ(payloads(s->take(10)), "c");
  EXPECT_EQ(s->pending(), 1u);
  EXPECT_FALSE(s->hasUnsent());
}

TEST(MemoryStore, DropsTheOldestAtTheBound) {
  auto s = openMemoryStore(3);
  append(*s, {"a", "b", "c", "d", "e"});
  EXPECT_EQ(s->takeDropped(), 2u);
  EXPECT_EQ(s->takeDropped(), 0u);
  EXPECT_EQ(payloads(s->take(10)), "cde");
}

// A refusal before sending costs no chance; each dropped connection does,
// and the second one gives the message up.
TEST(MemoryStore, AMessageLostWithTwoConnectionsIsGivenUp) {
  struct Case {
    std::vector<bool> rewinds;  // true: lost with a connection
    std::string resent;         // what the next take hands out
    size_t givenUp;
  } cases[] = {
      {{true}, "a", 0},  // alone now
      {{false, false, true}, "a", 0},
      {{true, true}, "b", 1},
      {{true, false, true}, "b", 1},
  };
  for (const auto& c : cases) {
    auto s = openMemoryStore(10);
    append(*s, {"a", "b"});
    for (bool lost : c.rewinds) {
      s->take(10);
      s->rewind(lost);
    }
    EXPECT_EQ(payloads(s->take(10)), c.resent);
    EXPECT_EQ(s->takeGivenUp().size(), c.givenUp);
  }
}

TEST(MemoryStore, AnAcknowledgementAfterARewindIsIgnored) {
  auto s = openMemoryStore(10);
  append(*s, {"a", "b"});
  auto w = s->take(10);
  EXPECT_EQ(s->rewind(true), 2u);
  s->ack(w[0].seq);  // came too late: it is handed out again anyway
  EXPECT_EQ(s->pending(), 2u);
  // Under way at the drop, each goes alone now.
  EXPECT_EQ(payloads(s->take(10)), "a");
  EXPECT_EQ(payloads(s->take(10)), "");
  s->ack(w[0].seq);
  EXPECT_EQ(payloads(s->take(10)), "b");
  s->ack(w[1].seq);
  EXPECT_EQ(s->pending(), 0u);
}

// The drain asks for this with every acknowledgement, so it is kept as a
// count: it must follow drops at the bound, repeated acknowledgements and
// rewinds.
TEST(MemoryStore, CountsWhatIsUnderWayThroughDropsAndRepeats) {
  auto s = openMemoryStore(3);
  append(*s, {"a", "b", "c"});
  auto w = s->take(2);
  EXPECT_EQ(s->inFlight(), 2u);
  s->ack(w[1].seq);
  s->ack(w[1].seq);
  EXPECT_EQ(s->inFlight(), 1u);
  append(*s, {"d"});  // "a", under way, is dropped at the bound
  EXPECT_EQ(s->inFlight(), 0u);
  append(*s, {"e"});  // then "b", acknowledged
  EXPECT_EQ(s->takeDropped(), 1u);
  s->ack(w[0].seq);  // "a" is gone: nothing changes
  EXPECT_EQ(payloads(s->take(10)), "cde");
  EXPECT_EQ(s->inFlight(), 3u);
  s->rewind(false);
  EXPECT_EQ(s->inFlight(), 0u);
  w = s->take(1);
  s->ack(w[0].seq);
  EXPECT_EQ(s->inFlight(), 0u);
  EXPECT_EQ(s->pending(), 2u);
}

}  // namespace
}  // namespace kavro::store
