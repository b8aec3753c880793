// The drain between the backlog and the client, against a stand-in client
// whose tokens are recycled the way the library's are: outcomes that come
// late, a message the client refuses for good, and a message the broker
// keeps dropping the connection over.
#include "publish/store_drain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "store/offline_store.h"
#include "support/log_capture.h"
#include "support/subprocess.h"

namespace kavro::publish {
namespace {

using namespace std::chrono_literals;

// Takes what the drain hands over; tokens count from 1 again on every
// connection, as message ids do.
class FakeSink final : public MessageSink {
 public:
  struct Sent {
    std::string topic;
    int token;
    MqttCompletion* done;
  };

  Status publish(const std::string& topic, std::string_view, int, bool, MqttCompletion* done,
                 int* token) override {
    std::lock_guard lk(mu_);
    if (topic == refused_) return std::unexpected(Error("bad topic", kForGood));
    if (!up_) return std::unexpected(Error("disconnected", 1));
    *token = ++nextToken_;
    sent_.push_back({topic, *token, done});
    cv_.notify_all();
    return {};
  }
  bool refusedForGood(const Error& e) const override { return e.code() == kForGood; }

  void connection(bool up) {
    std::lock_guard lk(mu_);
    up_ = up;
    if (up) nextToken_ = 0;
  }
  void refuse(std::string topic) {
    std::lock_guard lk(mu_);
    refused_ = std::move(topic);
  }
  // Waits (bounded) until `n` messages were handed over in all.
  bool waitSent(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return sent_.size() >= n; });
  }
  // Nothing more handed over for a while.
  size_t settledCount() {
    std::this_thread::sleep_for(200ms);
    std::lock_guard lk(mu_);
    return sent_.size();
  }
  Sent sent(size_t i) {
    std::lock_guard lk(mu_);
    return sent_.at(i);
  }
  // The broker acknowledges the i-th message handed over.
  void ack(size_t i) {
    const Sent s = sent(i);
    s.done->completed(s.token, true, 0, {});
  }

 private:
  static constexpr int kForGood = 77;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  int nextToken_ = 0;
  bool up_ = false;
  std::string refused_;
};

void append(store::OfflineStore& s, std::initializer_list<const char*> topics) {
  std::vector<store::Outgoing> batch;
  for (const char* t : topics) batch.push_back({t, "{}"});
  s.append(batch);
}

struct Rig {
  std::unique_ptr<store::OfflineStore> store = store::openMemoryStore(100);
  FakeSink sink;
  std::unique_ptr<StoreDrain> drain = std::make_unique<StoreDrain>(*store, sink);

  void connect() {
    sink.connection(true);
    drain->connected();
  }
  void lose() {
    sink.connection(false);
    drain->disconnected();
  }
};

// The library recycles tokens: an acknowledgement from the dropped
// connection must not mark whichever message got its token next.
TEST(StoreDrain, ALateAcknowledgementCountsOnlyForItsOwnConnection) {
  Rig r;
  append(*r.store, {"a", "b"});
  r.connect();
  ASSERT_TRUE(r.sink.waitSent(2));
  r.lose();
  r.connect();
  // After the drop "a" goes alone, under token 1 again.
  ASSERT_TRUE(r.sink.waitSent(3));
  EXPECT_EQ(r.sink.sent(2).topic, "a");
  EXPECT_EQ(r.sink.sent(2).token, r.sink.sent(0).token);
  r.sink.ack(0);  // the first connection's outcome for token 1, late
  EXPECT_EQ(r.sink.settledCount(), 3u);
  EXPECT_EQ(r.store->inFlight(), 1u);
  EXPECT_EQ(r.store->pending(), 2u);
  // Its own acknowledgement counts, and opens the window again.
  r.sink.ack(2);
  ASSERT_TRUE(r.sink.waitSent(4));
  EXPECT_EQ(r.sink.sent(3).topic, "b");
  r.sink.ack(3);
  EXPECT_EQ(r.sink.settledCount(), 4u);
  EXPECT_EQ(r.store->pending(), 0u);
}

TEST(StoreDrain, AMessageTheClientRefusesForGoodIsGivenUpAtOnce) {
  testing::LogCapture log;
  Rig r;
  r.sink.refuse("bad");
  append(*r.store, {"a", "bad", "c"});
  r.connect();
  ASSERT_TRUE(r.sink.waitSent(2));
  EXPECT_EQ(r.sink.sent(0).topic, "a");
  EXPECT_EQ(r.sink.sent(1).topic, "c");
  EXPECT_EQ(r.drain->givenUp(), 1u);
  EXPECT_TRUE(log.contains("publish bad failed: bad topic; given up (5 bytes)")) << log.joined();
  r.sink.ack(0);
  r.sink.ack(1);
  EXPECT_EQ(r.sink.settledCount(), 2u);
  EXPECT_EQ(r.store->pending(), 0u);
}

// The broker drops every connection on which "big" arrives. It goes alone
// after the first drop, is given up at the second, and only it is lost.
TEST(StoreDrain, AMessageLostWithTwoConnectionsGoesAloneAndOnlyItIsGivenUp) {
  testing::LogCapture log;
  Rig r;
  append(*r.store, {"big", "b", "c"});
  r.connect();
  ASSERT_TRUE(r.sink.waitSent(3));
  r.lose();
  r.connect();
  ASSERT_TRUE(r.sink.waitSent(4));
  EXPECT_EQ(r.sink.sent(3).topic, "big");
  EXPECT_EQ(r.sink.settledCount(), 4u);  // alone
  r.lose();
  r.connect();
  ASSERT_TRUE(r.sink.waitSent(5));
  EXPECT_EQ(r.sink.sent(4).topic, "b");
  EXPECT_EQ(r.sink.settledCount(), 5u);  // "b" and "c" were under way at a drop too: alone
  r.sink.ack(4);
  ASSERT_TRUE(r.sink.waitSent(6));
  EXPECT_EQ(r.sink.sent(5).topic, "c");
  r.sink.ack(5);
  EXPECT_EQ(r.sink.settledCount(), 6u);
  EXPECT_EQ(r.store->pending(), 0u);
  EXPECT_EQ(r.drain->givenUp(), 1u);
  EXPECT_TRUE(log.contains("publish big failed: the connection was lost twice before the broker "
                           "acknowledged it; given up (5 bytes)"))
      << log.joined();
}

}  // namespace
}  // namespace kavro::publish
