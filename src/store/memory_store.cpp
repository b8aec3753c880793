// The in-memory backlog: the same contract as the store on disk, so the
// publisher has one way of sending whether or not a directory is set.
#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <utility>

#include "store/offline_store.h"

namespace kavro::store {

namespace {

class MemoryStore final : public OfflineStore {
 public:
  explicit MemoryStore(size_t bound) : bound_(std::max<size_t>(bound, 1)) {}

  void append(std::span<const Outgoing> msgs) override {
    const int64_t appended = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::lock_guard lk(mu_);
    for (const auto& m : msgs) {
      entries_.push_back({{nextSeq_++, std::string(m.topic), std::string(m.payload), appended}});
    }
    while (entries_.size() > bound_) {
      if (!entries_.front().acked) {
        ++dropped_;
        ++droppedTotal_;
      }
      popFront();
    }
  }

  std::vector<Message> take(size_t max) override {
    std::lock_guard lk(mu_);
    std::vector<Message> out;
    // One that went alone waits for its outcome.
    if (next_ > 0 && entries_[next_ - 1].tries > 0 && !entries_[next_ - 1].acked) return out;
    for (; next_ < entries_.size() && out.size() < max; ++next_) {
      const Entry& e = entries_[next_];
      if (e.tries > 0) {
        // Under way at a drop: it goes alone, so that if the broker drops
        // the connection over it, nothing else is charged for it.
        if (!out.empty() || inFlight_ > 0) break;
        out.push_back(e.m);
        out.back().resent = true;
        ++next_;
        break;
      }
      out.push_back(e.m);
    }
    inFlight_ += out.size();
    return out;
  }

  void ack(uint64_t seq) override {
    std::lock_guard lk(mu_);
    // Sequences have gaps once messages were given up.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                               [](const Entry& e, uint64_t s) { return e.m.seq < s; });
    if (it == entries_.end() || it->m.seq != seq) return;
    const size_t i = static_cast<size_t>(it - entries_.begin());
    // Rewound meanwhile (it is handed out again), or acknowledged already.
    if (i >= next_ || entries_[i].acked) return;
    entries_[i].acked = true;
    --inFlight_;
    while (!entries_.empty() && entries_.front().acked && next_ > 0) popFront();
  }

  size_t rewind(bool lost) override {
    std::lock_guard lk(mu_);
    size_t again = 0;
    std::deque<Entry> kept;
    for (size_t i = 0; i < entries_.size(); ++i) {
      Entry& e = entries_[i];
      if (i < next_) {
        if (e.acked) continue;
        if (lost && e.tries >= 1) {
          const uint64_t bytes = e.m.topic.size() + e.m.payload.size();
          givenUp_.push_back({e.m.seq, std::move(e.m.topic), bytes});
          continue;
        }
        if (lost) ++e.tries;
        ++again;
      }
      kept.push_back(std::move(e));
    }
    entries_.swap(kept);
    next_ = 0;
    inFlight_ = 0;
    return again;
  }

  void giveUp(uint64_t seq) override {
    // Forgotten as if acknowledged: the broker never saw it.
    ack(seq);
  }

  void persistAck() override {}
  size_t inFlight() const override {
    std::lock_guard lk(mu_);
    return inFlight_;
  }
  bool hasUnsent() const override {
    std::lock_guard lk(mu_);
    return next_ < entries_.size();
  }
  uint64_t pending() const override {
    std::lock_guard lk(mu_);
    return static_cast<uint64_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.acked; }));
  }
  uint64_t takeDropped() override {
    std::lock_guard lk(mu_);
    return std::exchange(dropped_, 0);
  }
  bool onDisk() const override { return false; }
  uint64_t pendingBytes() const override {
    std::lock_guard lk(mu_);
    uint64_t bytes = 0;
    for (const auto& e : entries_) {
      if (!e.acked) bytes += e.m.topic.size() + e.m.payload.size();
    }
    return bytes;
  }
  uint64_t droppedTotal() const override {
    std::lock_guard lk(mu_);
    return droppedTotal_;
  }
  uint64_t nextSeq() const override {
    std::lock_guard lk(mu_);
    return nextSeq_;
  }
  std::vector<GivenUp> takeGivenUp() override {
    std::lock_guard lk(mu_);
    return std::exchange(givenUp_, {});
  }

 private:
  struct Entry {
    Message m;
    bool acked = false;
    int tries = 0;  // handed out again after a dropped connection
  };

  void popFront() {
    if (next_ > 0) {
      --next_;
      if (!entries_.front().acked) --inFlight_;
    }
    entries_.pop_front();
  }

  const size_t bound_;
  mutable std::mutex mu_;
  std::deque<Entry> entries_;  // by sequence; [0, next_) handed out
  size_t next_ = 0;
  size_t inFlight_ = 0;  // in [0, next_), not acknowledged: asked for with every acknowledgement
  uint64_t nextSeq_ = 1;
  uint64_t dropped_ = 0;
  uint64_t droppedTotal_ = 0;
  std::vector<GivenUp> givenUp_;
};

}  // namespace

std::unique_ptr<OfflineStore> openMemoryStore(size_t bound) {
  return std::make_unique<MemoryStore>(bound);
}

}  // namespace kavro::store
