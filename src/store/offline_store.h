// The durable store of outgoing metric messages: what the broker has not yet
// acknowledged, kept in append-only segment files in one directory so it
// survives outages, restarts, crashes and reboots.
//
// The contract, as the publisher uses it:
//  - append: a cycle's messages, in measurement order; written and flushed
//    to the disk before the call returns;
//  - take: the oldest messages not yet handed out, at most `max`; only
//    those are in memory (the files are read as the window moves on);
//  - ack: the broker acknowledged one of them. The acknowledgement point
//    moves over a contiguous run from the oldest and is recorded by
//    `persistAck`, so a restart resumes after acknowledged messages and
//    sends again at most what was handed out and not yet recorded;
//  - rewind: the connection dropped; what was handed out and not
//    acknowledged will be handed out again, in order. A message that was
//    under way at a drop is handed out alone from then on (nothing else is
//    under way with it) until it is acknowledged; under way at a second
//    drop, it is given up (see below);
//  - giveUp: a handed-out message that no connection would take (refused
//    before it was sent) is forgotten as if acknowledged.
// A message the broker never acknowledges (one it drops the connection
// over, say) would otherwise come first on every new connection and hold
// back everything behind it for good.
// At the byte bound the oldest whole segments are dropped; `takeDropped`
// says how many messages that cost since it was last asked.
//
// Both stores count the connections a message was lost with in memory, so a
// restart gives every stored message its chances again.
//
// A store that cannot be used (the directory cannot be made or written, a
// write fails) says so in one log line and keeps messages in memory from
// then on, bounded like the client's own store; damaged files are set aside
// at open (renamed with ".damaged") with one log line each. Nothing here
// throws or ends the process.
//
// Thread-safe: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "store/segment_format.h"

namespace kavro::store {

struct Outgoing {
  std::string_view topic;
  std::string_view payload;
};

// A message given up after it went with a second dropped connection.
struct GivenUp {
  uint64_t seq = 0;
  std::string topic;
  uint64_t bytes = 0;  // topic and payload
};

class OfflineStore {
 public:
  virtual ~OfflineStore() = default;

  virtual void append(std::span<const Outgoing> msgs) = 0;
  virtual std::vector<Message> take(size_t max) = 0;
  virtual void ack(uint64_t seq) = 0;
  // Returns how many messages were handed out and will be handed out again.
  // `lost`: they went with a dropped connection (not merely refused before
  // they were sent), which is what a store that gives up messages counts.
  virtual size_t rewind(bool lost = true) = 0;
  virtual void giveUp(uint64_t seq) = 0;
  virtual void persistAck() = 0;

  virtual size_t inFlight() const = 0;   // handed out, not acknowledged
  virtual bool hasUnsent() const = 0;    // something for the next take
  virtual uint64_t pending() const = 0;  // stored and not acknowledged
  virtual uint64_t nextSeq() const = 0;  // the sequence the next appended message gets
  virtual uint64_t takeDropped() = 0;
  virtual bool onDisk() const = 0;
  // Messages given up by rewinds since last asked.
  virtual std::vector<GivenUp> takeGivenUp() = 0;
  // For the agent's own figures: the bytes of what pending() counts (on
  // disk, by each segment's share of unacknowledged records, so an estimate
  // within one record's framing), and every message dropped at the bound
  // since the store was opened (takeDropped does not reset it).
  virtual uint64_t pendingBytes() const { return 0; }
  virtual uint64_t droppedTotal() const { return 0; }
};

// Messages kept in memory when the directory cannot be used.
inline constexpr size_t kMemoryBound = 17'280;

// The backlog of a publisher without a store directory: in memory, at most
// `bound` messages (oldest dropped first).
std::unique_ptr<OfflineStore> openMemoryStore(size_t bound);

// Opens or creates the store in `dir` with a bound of `maxBytes` on its
// segment files. Never fails; see the header comment.
std::unique_ptr<OfflineStore> openOfflineStore(const std::string& dir, uint64_t maxBytes);

}  // namespace kavro::store
