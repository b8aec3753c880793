// The drain between the backlog and a connection's session, with a scripted
// broker: acknowledgements that count only on their own connection, a
// message the broker refuses or cannot take, a message the broker keeps
// dropping the connection over, and a time to live.
#include "publish/store_drain.h"

#include <gtest/gtest.h>

#include <memory>

#include "store/offline_store.h"
#include "support/log_capture.h"

namespace kavro::publish {
namespace {

using namespace std::chrono_literals;
using mqtt::Version;

// One connection: a session accepted by the scripted broker, and what the
// session wrote, decoded.
struct Connection {
  explicit Connection(Version v = Version::k311, mqtt::Properties limits = {}) : v(v) {
    mqtt::SessionOptions o;
    o.version = v;
    session = std::make_unique<mqtt::Session>(o);
    session->start({});
    session->written(session->output().size());
    mqtt::ConnAck a;
    a.props = std::move(limits);
    std::string bytes;
    mqtt::encode(bytes, a, v);
    session->receive(bytes, {});
    session->takeEvents();
  }
  // The topics of the PUBLISHes written since last asked, with their ids.
  std::vector<std::pair<std::string, uint16_t>> sent() {
    std::vector<std::pair<std::string, uint16_t>> out;
    std::string_view bytes = session->output();
    while (auto f = mqtt::nextFrame(bytes, 1 << 24)) {
      if (!*f) break;
      auto p = mqtt::decodePublish(**f, v);
      EXPECT_TRUE(p);
      if (p) out.emplace_back(std::string(p->topic), p->packetId);
      bytes.remove_prefix((*f)->size);
    }
    session->written(session->output().size());
    return out;
  }
  // The broker acknowledges `id`; what the session makes of it.
  std::vector<mqtt::Event> ack(uint16_t id, uint8_t code = 0) {
    std::string bytes;
    mqtt::encodeAck(bytes, mqtt::PacketType::kPubAck, mqtt::Ack{id, code, {}}, v);
    session->receive(bytes, {});
    return session->takeEvents();
  }
  Version v;
  std::unique_ptr<mqtt::Session> session;
};

void append(store::OfflineStore& s, std::initializer_list<std::string_view> topics,
            std::string_view payload = "{}") {
  std::vector<store::Outgoing> batch;
  for (auto t : topics) batch.push_back({t, payload});
  s.append(batch);
}

std::vector<std::string> topics(const std::vector<std::pair<std::string, uint16_t>>& sent) {
  std::vector<std::string> out;
  for (const auto& [t, id] : sent) out.push_back(t);
  return out;
}

struct Rig {
  std::unique_ptr<store::OfflineStore> store = store::openMemoryStore(100);
  std::vector<std::pair<uint64_t, bool>> done;
  StoreDrain drain{*store,
                   [this](uint64_t seq, bool delivered) { done.emplace_back(seq, delivered); }};
  uint64_t connection = 0;

  size_t fill(Connection& c) {
    return drain.fill(*c.session, std::chrono::system_clock::now(), {});
  }
  // The session's acknowledgement events passed on as the engine does.
  void ack(Connection& c, uint16_t id, uint8_t code = 0) {
    for (const auto& e : c.ack(id, code)) drain.acked(connection, e.packetId, e.code, e.text);
  }
  Connection connect(Version v = Version::k311, mqtt::Properties limits = {}) {
    drain.connected(++connection);
    return Connection(v, std::move(limits));
  }
};

// The identifiers start again on every connection: an acknowledgement that
// came on the dropped connection must not mark whichever message got its
// identifier on the next one.
TEST(StoreDrain, AnAcknowledgementCountsOnlyOnItsOwnConnection) {
  Rig r;
  append(*r.store, {"a", "b"});
  Connection first = r.connect();
  r.fill(first);
  EXPECT_EQ(first.sent(), (std::vector<std::pair<std::string, uint16_t>>{{"a", 1}, {"b", 2}}));
  r.drain.lost();
  Connection second = r.connect();
  r.fill(second);
  // Under way at the drop, "a" goes alone, under identifier 1 again.
  EXPECT_EQ(second.sent(), (std::vector<std::pair<std::string, uint16_t>>{{"a", 1}}));
  EXPECT_FALSE(r.drain.acked(1, 1, 0, ""));  // the first connection's, late
  EXPECT_EQ(r.store->pending(), 2u);
  EXPECT_TRUE(r.done.empty());
  r.ack(second, 1);
  r.fill(second);
  EXPECT_EQ(topics(second.sent()), std::vector<std::string>{"b"});
  r.ack(second, 2);
  EXPECT_EQ(r.store->pending(), 0u);
  EXPECT_EQ(r.done.size(), 2u);
}

TEST(StoreDrain, TheWindowIsTheSessions) {
  Rig r;
  mqtt::Properties limits;
  limits.receiveMaximum = 2;
  append(*r.store, {"a", "b", "c"});
  Connection c = r.connect(Version::k5, limits);
  EXPECT_EQ(r.fill(c), 2u);
  EXPECT_EQ(topics(c.sent()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.fill(c), 0u);
  r.ack(c, 1);
  EXPECT_EQ(r.fill(c), 1u);
  EXPECT_EQ(topics(c.sent()), std::vector<std::string>{"c"});
}

// A message the broker cannot take (over its Maximum Packet Size) or
// refuses in its acknowledgement is given up at once, with one line, and
// what follows goes on.
TEST(StoreDrain, AMessageNoConnectionWouldTakeIsGivenUpAtOnce) {
  testing::LogCapture log;
  Rig r;
  mqtt::Properties limits;
  limits.maximumPacketSize = 64;
  append(*r.store, {"a"});
  append(*r.store, {"big"}, std::string(100, 'x'));
  append(*r.store, {"c", "denied"});
  Connection c = r.connect(Version::k5, limits);
  r.fill(c);
  EXPECT_EQ(topics(c.sent()), (std::vector<std::string>{"a", "c", "denied"}));
  EXPECT_TRUE(
      log.contains("publish big failed: mqtt: the message of 110 bytes is larger than "
                   "the broker takes (64); given up (103 bytes)"))
      << log.joined();
  r.ack(c, 1);
  r.ack(c, 2);
  r.ack(c, 3, 0x87);
  EXPECT_TRUE(
      log.contains("publish denied failed: the broker refused it: not authorized; given up "
                   "(8 bytes)"))
      << log.joined();
  EXPECT_EQ(r.drain.givenUp(), 2u);
  EXPECT_EQ(r.store->pending(), 0u);
  EXPECT_EQ(r.done.size(), 4u);
}

// The broker drops every connection on which "big" arrives. It goes alone
// after the first drop and is given up at the second; only it is lost.
TEST(StoreDrain, AMessageLostWithTwoConnectionsGoesAloneAndOnlyItIsGivenUp) {
  testing::LogCapture log;
  Rig r;
  append(*r.store, {"big", "b", "c"});
  Connection c1 = r.connect();
  r.fill(c1);
  EXPECT_EQ(c1.sent().size(), 3u);
  r.drain.lost();
  Connection c2 = r.connect();
  r.fill(c2);
  EXPECT_EQ(topics(c2.sent()), std::vector<std::string>{"big"});
  r.drain.lost();
  Connection c3 = r.connect();
  r.fill(c3);
  EXPECT_EQ(topics(c3.sent()), std::vector<std::string>{"b"});  // under way at a drop: alone
  r.ack(c3, 1);
  r.fill(c3);
  EXPECT_EQ(topics(c3.sent()), std::vector<std::string>{"c"});
  r.ack(c3, 2);
  EXPECT_EQ(r.store->pending(), 0u);
  EXPECT_EQ(r.drain.givenUp(), 1u);
  EXPECT_TRUE(
      log.contains("publish big failed: the connection was lost twice before the broker "
                   "acknowledged it; given up (5 bytes)"))
      << log.joined();
}

// Sent again after a drop, a message carries DUP.
TEST(StoreDrain, AMessageSentAgainIsMarkedAsADuplicate) {
  Rig r;
  append(*r.store, {"a"});
  Connection c1 = r.connect();
  r.fill(c1);
  c1.sent();
  r.drain.lost();
  Connection c2 = r.connect();
  r.fill(c2);
  auto f = mqtt::nextFrame(c2.session->output(), 1 << 20);
  ASSERT_TRUE(f && *f);
  auto p = mqtt::decodePublish(**f, Version::k311);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->dup);
}

// With a time to live, a message older than that is not sent at all; a
// younger one carries what is left of it (in 5).
TEST(StoreDrain, AMessagePastItsTimeToLiveIsNotSent) {
  testing::LogCapture log;
  auto store = store::openMemoryStore(100);
  StoreDrain drain(*store, {}, 60s);
  append(*store, {"old", "young"});
  drain.connected(1);
  Connection c(Version::k5);
  // Filled as if 61 s had passed since the append.
  drain.fill(*c.session, std::chrono::system_clock::now() + 61s, {});
  EXPECT_TRUE(c.sent().empty());
  EXPECT_EQ(drain.expired(), 2u);
  EXPECT_EQ(store->pending(), 0u);
  EXPECT_TRUE(log.contains("mqtt: 2 messages older than message_expiry_seconds (60 s) dropped"))
      << log.joined();
  append(*store, {"fresh"});
  drain.fill(*c.session, std::chrono::system_clock::now() + 20s, {});
  auto f = mqtt::nextFrame(c.session->output(), 1 << 20);
  ASSERT_TRUE(f && *f);
  auto p = mqtt::decodePublish(**f, Version::k5);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->props.messageExpiry);
  EXPECT_GE(*p->props.messageExpiry, 39u);
  EXPECT_LE(*p->props.messageExpiry, 40u);
}

}  // namespace
}  // namespace kavro::publish
