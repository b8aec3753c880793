// Why the store looks like this:
//  - Append-only segments with a checksum per record: a crash can only tear
//    the record being written, and the reader finds the tear by itself.
//  - The acknowledgement point is a separate two-slot file rather than a
//    rewrite of the segments: acknowledging costs one small write, and
//    whole segments are deleted once everything in them is acknowledged.
//  - Every append is flushed to the disk before the cycle goes on, so a
//    power cut costs at most the cycle being written.
//  - Only the window handed out lives in memory; the files are read as it
//    moves, so memory does not grow with the backlog.
#include "store/offline_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "core/log.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kavro::store {

namespace {

namespace fs = std::filesystem;

constexpr const char* kAckName = "acknowledged";
constexpr const char* kSegmentExt = ".seg";
constexpr const char* kAsideExt = ".damaged";
constexpr uint64_t kMaxSegmentBytes = 1024 * 1024;

std::FILE* openFile(const fs::path& p, const char* mode) {
#ifdef _WIN32
  std::wstring wmode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(p.wstring().c_str(), wmode.c_str());
#else
  return std::fopen(p.c_str(), mode);
#endif
}

bool syncFile(std::FILE* f) {
  if (std::fflush(f) != 0) return false;
#ifdef _WIN32
  return ::_commit(::_fileno(f)) == 0;
#else
  return ::fdatasync(::fileno(f)) == 0;
#endif
}

std::string lastError() { return std::error_code(errno, std::generic_category()).message(); }

std::optional<std::string> readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return s;
}

struct Segment {
  fs::path path;
  uint64_t firstSeq = 0;
  uint64_t lastSeq = 0;  // firstSeq - 1 while empty
  uint64_t bytes = 0;
  uint32_t version = kFormatVersion;
};

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class FileStore final : public OfflineStore {
 public:
  FileStore(fs::path dir, uint64_t maxBytes)
      : dir_(std::move(dir)),
        maxBytes_(std::max<uint64_t>(maxBytes, 4096)),
        segLimit_(std::clamp<uint64_t>(maxBytes_ / 4, 1024, kMaxSegmentBytes)) {}

  ~FileStore() override {
    std::lock_guard lk(mu_);
    persistAckLocked();
    closeFile(writer_);
    closeFile(reader_);
    closeFile(ackFile_);
  }

  // At open: the directory, the acknowledgement, the segments.
  void open() {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec || !fs::is_directory(dir_, ec)) {
      return unusable(ec ? ec.message() : "not a directory");
    }
    if (!openAckFile()) return;
    loadSegments();
    nextSeq_ = std::max(nextSeq_, acked_ + 1);
    readSeq_ = acked_ + 1;
    dropAcknowledgedSegments();
    if (const uint64_t n = pendingLocked(); n > 0) {
      log::line(fmt::format("store: {} messages waiting in {}", n, dir_.string()));
    }
  }

  void append(std::span<const Outgoing> msgs) override {
    if (msgs.empty()) return;
    std::lock_guard lk(mu_);
    if (onDisk_ && !appendToDisk(msgs)) onDisk_ = false;
    if (!onDisk_) appendToMemory(msgs);
    enforceBound();
  }

  std::vector<Message> take(size_t max) override {
    std::lock_guard lk(mu_);
    std::vector<Message> out;
    if (soloUnderWay()) return out;
    bool stop = false;
    while (!stop && out.size() < max && readSeq_ < nextSeq_) {
      auto seg = std::find_if(segments_.begin(), segments_.end(),
                              [&](const Segment& s) { return s.lastSeq >= readSeq_; });
      if (seg != segments_.end() && seg->firstSeq <= readSeq_) {
        stop = readFromSegment(*seg, max, out);
      } else if (!memTail_.empty() && memTail_.back().seq >= readSeq_) {
        auto it = std::lower_bound(memTail_.begin(), memTail_.end(), readSeq_,
                                   [](const Message& m, uint64_t s) { return m.seq < s; });
        for (; !stop && it != memTail_.end() && out.size() < max; ++it) {
          stop = handOut(*it, out) != Taken::kMore;
        }
      } else {
        // A gap (a part set aside, or dropped): move on to what follows it.
        uint64_t next = nextSeq_;
        if (seg != segments_.end()) next = std::min(next, seg->firstSeq);
        if (!memTail_.empty()) next = std::min(next, std::max(memTail_.front().seq, readSeq_));
        if (next <= readSeq_) break;
        readSeq_ = next;
      }
    }
    return out;
  }

  void ack(uint64_t seq) override {
    std::lock_guard lk(mu_);
    auto it = std::lower_bound(inflight_.begin(), inflight_.end(), seq,
                               [](const auto& e, uint64_t s) { return e.first < s; });
    if (it == inflight_.end() || it->first != seq) return;  // dropped or rewound meanwhile
    it->second = true;
    if (!losses_.empty()) losses_.erase(seq);
    advanceAck();
  }

  size_t rewind(bool lost) override {
    std::lock_guard lk(mu_);
    if (inflight_.empty()) return 0;
    size_t again = 0;
    for (const auto& [seq, acknowledged] : inflight_) {
      if (acknowledged) continue;
      if (lost) {
        LossRecord& r = losses_[seq];
        if (++r.losses >= 2) {
          givenUp_.push_back({seq, std::move(r.topic), r.bytes});
          losses_.erase(seq);
          skip_.insert(seq);
          continue;
        }
      }
      ++again;
    }
    readSeq_ = inflight_.front().first;
    inflight_.clear();
    solo_.reset();
    closeFile(reader_);
    return again;
  }

  void giveUp(uint64_t seq) override { ack(seq); }

  std::vector<GivenUp> takeGivenUp() override {
    std::lock_guard lk(mu_);
    return std::exchange(givenUp_, {});
  }

  void persistAck() override {
    std::lock_guard lk(mu_);
    persistAckLocked();
  }

  size_t inFlight() const override {
    std::lock_guard lk(mu_);
    return inflight_.size();
  }
  bool hasUnsent() const override {
    std::lock_guard lk(mu_);
    return readSeq_ < nextSeq_;
  }
  uint64_t pending() const override {
    std::lock_guard lk(mu_);
    return pendingLocked();
  }
  uint64_t takeDropped() override {
    std::lock_guard lk(mu_);
    return std::exchange(dropped_, 0);
  }
  bool onDisk() const override {
    std::lock_guard lk(mu_);
    return onDisk_;
  }
  uint64_t nextSeq() const override {
    std::lock_guard lk(mu_);
    return nextSeq_;
  }
  uint64_t pendingBytes() const override {
    std::lock_guard lk(mu_);
    uint64_t bytes = 0;
    for (const auto& s : segments_) {
      if (s.lastSeq <= acked_ || s.lastSeq < s.firstSeq) continue;
      const uint64_t records = s.lastSeq - s.firstSeq + 1;
      const uint64_t waiting = s.lastSeq - std::max(s.firstSeq - 1, acked_);
      const uint64_t body = s.bytes > kHeaderSize ? s.bytes - kHeaderSize : 0;
      bytes += body / records * waiting;
    }
    for (const auto& m : memTail_) {
      if (m.seq > acked_) bytes += m.topic.size() + m.payload.size();
    }
    return bytes;
  }
  uint64_t droppedTotal() const override {
    std::lock_guard lk(mu_);
    return droppedTotal_;
  }

 private:
  static void closeFile(std::FILE*& f) {
    if (f != nullptr) std::fclose(f);
    f = nullptr;
  }

  void unusable(const std::string& why) {
    onDisk_ = false;
    log::line(
        fmt::format("store: offline store in {} cannot be used: {}; messages are kept in memory",
                    dir_.string(), why));
  }

  // Renames a damaged entry out of the way; a name already taken by an
  // earlier one is replaced.
  bool setAside(const fs::path& p, const std::string& why, uint64_t kept = 0) {
    fs::path aside = p;
    aside += kAsideExt;
    std::error_code ec;
    fs::remove_all(aside, ec);
    fs::rename(p, aside, ec);
    std::string line = fmt::format("store: {}: {}; set aside as {}", p.filename().string(), why,
                                   aside.filename().string());
    if (kept > 0) line += fmt::format(", the {} messages before it kept", kept);
    if (ec) {
      line = fmt::format("store: {}: {}; cannot set it aside: {}", p.filename().string(), why,
                         ec.message());
    }
    log::line(line);
    return !ec;
  }

  bool openAckFile() {
    const fs::path p = dir_ / kAckName;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec)) && !fs::is_regular_file(fs::symlink_status(p, ec))) {
      if (!setAside(p, "not a regular file")) {
        unusable("the acknowledgement file is in the way");
        return false;
      }
    }
    if (auto bytes = readWhole(p)) {
      const AckState st = scanAck(*bytes);
      if (st.slot >= 0) {
        acked_ = st.acked;
        ackCounter_ = st.counter;
        ackSlot_ = st.slot;
      } else if (!bytes->empty()) {
        log::line(
            "store: the acknowledgement record is damaged; every stored message is sent again");
      }
    }
    ackFile_ = openFile(p, "r+b");
    if (ackFile_ == nullptr) ackFile_ = openFile(p, "w+b");
    if (ackFile_ == nullptr) {
      unusable(lastError());
      return false;
    }
    persistedAck_ = acked_;
    return true;
  }

  void loadSegments() {
    std::error_code ec;
    std::vector<fs::path> names;
    for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (it->path().extension() == kSegmentExt) names.push_back(it->path());
    }
    std::sort(names.begin(), names.end());
    for (const auto& p : names) {
      if (!fs::is_regular_file(fs::symlink_status(p, ec))) {
        setAside(p, "not a regular file");
        continue;
      }
      auto bytes = readWhole(p);
      if (!bytes) {
        setAside(p, "cannot be read: " + lastError());
        continue;
      }
      SegmentScan scan = scanSegment(*bytes);
      if (scan.damage != Damage::kNone) {
        if (!setAside(p, std::string(damageText(scan.damage)), scan.messages.size())) continue;
        if (scan.messages.empty()) continue;
        // The sound records before the damage stay in the store.
        if (std::FILE* f = openFile(p, "wb")) {
          const bool ok =
              std::fwrite(bytes->data(), 1, scan.validBytes, f) == scan.validBytes && syncFile(f);
          std::fclose(f);
          if (!ok) continue;
        } else {
          continue;
        }
      }
      if (scan.messages.empty()) {
        fs::remove(p, ec);
        continue;
      }
      const uint64_t first = scan.messages.front().seq;
      if (!segments_.empty() && first <= segments_.back().lastSeq) {
        setAside(p, "its messages overlap another file's");
        continue;
      }
      segments_.push_back({p, first, scan.messages.back().seq, scan.validBytes, scan.version});
      totalBytes_ += scan.validBytes;
      nextSeq_ = std::max(nextSeq_, scan.messages.back().seq + 1);
    }
  }

  void dropAcknowledgedSegments() {
    // The segment being written stays until the writer moves on.
    while (!segments_.empty() && segments_.front().lastSeq <= acked_ &&
           !(writer_ != nullptr && segments_.size() == 1)) {
      removeFront();
    }
  }

  void removeFront() {
    const Segment& s = segments_.front();
    if (readerPath_ == s.path) closeFile(reader_);
    std::error_code ec;
    fs::remove(s.path, ec);
    totalBytes_ -= s.bytes;
    segments_.pop_front();
  }

  uint64_t pendingLocked() const { return nextSeq_ - 1 - acked_ - gapCount(); }

  // Sequence numbers after the acknowledgement point that no longer exist.
  uint64_t gapCount() const {
    uint64_t present = 0;
    for (const auto& s : segments_) {
      if (s.lastSeq > acked_) present += s.lastSeq - std::max(s.firstSeq - 1, acked_);
    }
    for (const auto& m : memTail_) {
      if (m.seq > acked_) ++present;
    }
    return (nextSeq_ - 1 - acked_) - present;
  }

  bool appendToDisk(std::span<const Outgoing> msgs) {
    std::string buf;
    uint64_t seq = nextSeq_;
    const int64_t appended = nowMs();
    for (const auto& m : msgs) {
      if (encodeRecord(buf, seq, appended, m.topic, m.payload)) {
        ++seq;
        continue;
      }
      // Cut short it would read back as another message; it gets no
      // sequence, so the files keep theirs without gaps.
      ++dropped_;
      ++droppedTotal_;
      log::line(fmt::format(
          "store: a message of {} bytes to a topic of {} bytes cannot be stored; dropped",
          m.payload.size(), m.topic.size()));
    }
    if (seq == nextSeq_) return true;
    if (writer_ == nullptr ||
        (segments_.back().bytes > kHeaderSize && segments_.back().bytes + buf.size() > segLimit_)) {
      if (!startSegment()) return false;
    }
    Segment& seg = segments_.back();
    if (std::fwrite(buf.data(), 1, buf.size(), writer_) != buf.size() || !syncFile(writer_)) {
      writeFailed(seg.path);
      return false;
    }
    seg.bytes += buf.size();
    totalBytes_ += buf.size();
    nextSeq_ = seq;
    seg.lastSeq = nextSeq_ - 1;
    return true;
  }

  bool startSegment() {
    closeFile(writer_);
    const fs::path p = dir_ / fmt::format("{:020}{}", nextSeq_, kSegmentExt);
    writer_ = openFile(p, "wb");
    // Unbuffered: a cycle's records reach the file in one write, so a kill
    // leaves a cycle whole or not at all.
    if (writer_ != nullptr) std::setvbuf(writer_, nullptr, _IONBF, 0);
    const std::string header = encodeHeader();
    if (writer_ == nullptr ||
        std::fwrite(header.data(), 1, header.size(), writer_) != header.size() ||
        !syncFile(writer_)) {
      writeFailed(p);
      return false;
    }
    segments_.push_back({p, nextSeq_, nextSeq_ - 1, header.size()});
    totalBytes_ += header.size();
    return true;
  }

  void writeFailed(const fs::path& p) {
    log::line(fmt::format("store: cannot write {}: {}; messages are kept in memory from now on",
                          p.string(), lastError()));
    closeFile(writer_);
    // A segment with no record yet is of no use to anyone.
    if (!segments_.empty() && segments_.back().path == p &&
        segments_.back().lastSeq < segments_.back().firstSeq) {
      std::error_code ec;
      fs::remove(p, ec);
      totalBytes_ -= segments_.back().bytes;
      segments_.pop_back();
    } else if (segments_.empty() || segments_.back().path != p) {
      std::error_code ec;
      fs::remove(p, ec);
    }
  }

  void appendToMemory(std::span<const Outgoing> msgs) {
    const int64_t appended = nowMs();
    for (const auto& m : msgs) {
      memTail_.push_back({nextSeq_++, std::string(m.topic), std::string(m.payload), appended});
    }
    while (memTail_.size() > kMemoryBound) {
      const uint64_t seq = memTail_.front().seq;
      memTail_.pop_front();
      forget(seq, seq);
    }
  }

  // Drops whole segments, oldest first, until the files fit the bound.
  void enforceBound() {
    while (totalBytes_ > maxBytes_ && segments_.size() > 1) {
      const Segment s = segments_.front();
      removeFront();
      forget(s.firstSeq, s.lastSeq);
    }
  }

  // Messages [first, last] are gone without an acknowledgement.
  void forget(uint64_t first, uint64_t last) {
    if (last > acked_) {
      const uint64_t n = last - std::max(first - 1, acked_);
      dropped_ += n;
      droppedTotal_ += n;
    }
    acked_ = std::max(acked_, last);
    readSeq_ = std::max(readSeq_, last + 1);
    while (!inflight_.empty() && inflight_.front().first <= last) inflight_.pop_front();
    losses_.erase(losses_.begin(), losses_.upper_bound(last));
    skip_.erase(skip_.begin(), skip_.upper_bound(last));
    while (!inflight_.empty() && inflight_.front().second) {
      acked_ = inflight_.front().first;
      inflight_.pop_front();
    }
  }

  enum class Taken {
    kMore,     // handed out (or passed over); the take may go on
    kLast,     // handed out alone: the take ends with it
    kRefused,  // not now: it goes alone once nothing else is under way
  };

  Taken handOut(const Message& m, std::vector<Message>& out) {
    if (!skip_.empty() && skip_.erase(m.seq) > 0) {
      // Given up: it passes as if acknowledged, in its place in the order.
      readSeq_ = m.seq + 1;
      inflight_.emplace_back(m.seq, true);
      advanceAck();
      return Taken::kMore;
    }
    Taken taken = Taken::kMore;
    if (!losses_.empty()) {
      if (auto it = losses_.find(m.seq); it != losses_.end()) {
        // Under way at a drop: it goes alone, so that if the broker drops
        // the connection over it, nothing else is charged for it.
        if (!out.empty() || unacknowledged()) return Taken::kRefused;
        it->second.topic = m.topic;  // what the log line says if it is given up
        it->second.bytes = m.topic.size() + m.payload.size();
        solo_ = m.seq;
        taken = Taken::kLast;
      }
    }
    readSeq_ = m.seq + 1;
    inflight_.emplace_back(m.seq, false);
    out.push_back(m);
    out.back().resent = taken == Taken::kLast;
    return taken;
  }

  bool unacknowledged() const {
    return std::any_of(inflight_.begin(), inflight_.end(), [](const auto& e) { return !e.second; });
  }

  // A message that went alone waits for its outcome.
  bool soloUnderWay() const {
    if (!solo_) return false;
    auto it = std::lower_bound(inflight_.begin(), inflight_.end(), *solo_,
                               [](const auto& e, uint64_t s) { return e.first < s; });
    return it != inflight_.end() && it->first == *solo_ && !it->second;
  }

  // The acknowledgement point moves over the contiguous run from the oldest.
  void advanceAck() {
    while (!inflight_.empty() && inflight_.front().second) {
      acked_ = inflight_.front().first;
      inflight_.pop_front();
    }
    if (inflight_.empty()) acked_ = std::max(acked_, readSeq_ - 1);
    while (!memTail_.empty() && memTail_.front().seq <= acked_) memTail_.pop_front();
  }

  // Reads `seg` from readSeq_ on, into `out`, up to `max` in all. True when
  // the take must end here.
  bool readFromSegment(const Segment& seg, size_t max, std::vector<Message>& out) {
    if (reader_ == nullptr || readerPath_ != seg.path || readerNext_ > readSeq_) {
      closeFile(reader_);
      reader_ = openFile(seg.path, "rb");
      readerPath_ = seg.path;
      readerOffset_ = kHeaderSize;
      readerNext_ = seg.firstSeq;
    }
    if (reader_ == nullptr ||
        std::fseek(reader_, static_cast<long>(readerOffset_), SEEK_SET) != 0) {
      lostSegment(seg, lastError());
      return false;
    }
    std::string buf;
    while (out.size() < max && readSeq_ <= seg.lastSeq) {
      buf.resize(kRecordHeaderSize);
      if (std::fread(buf.data(), 1, kRecordHeaderSize, reader_) != kRecordHeaderSize) {
        lostSegment(seg, "a record is cut short");
        return false;
      }
      const uint32_t len = static_cast<uint8_t>(buf[0]) | static_cast<uint8_t>(buf[1]) << 8 |
                           static_cast<uint8_t>(buf[2]) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(buf[3])) << 24;
      if (len > kMaxBodySize) {
        lostSegment(seg, "a record is damaged");
        return false;
      }
      buf.resize(kRecordHeaderSize + len);
      if (std::fread(buf.data() + kRecordHeaderSize, 1, len, reader_) != len) {
        lostSegment(seg, "a record is cut short");
        return false;
      }
      size_t used = 0;
      Damage d = Damage::kNone;
      auto m = readRecord(buf, seg.version, used, d);
      if (!m) {
        lostSegment(seg, std::string(damageText(d)));
        return false;
      }
      if (m->seq >= readSeq_) {
        // A refused record is read again at the next take: the reader stays before it.
        const Taken taken = handOut(*m, out);
        if (taken == Taken::kRefused) return true;
        readerOffset_ += used;
        readerNext_ = m->seq + 1;
        if (taken == Taken::kLast) return true;
        continue;
      }
      readerOffset_ += used;
      readerNext_ = m->seq + 1;
    }
    return false;
  }

  // A segment that changed under the store: what is left of it is skipped.
  void lostSegment(const Segment& seg, const std::string& why) {
    log::line(
        fmt::format("store: {}: {}; the rest of it is skipped", seg.path.filename().string(), why));
    closeFile(reader_);
    readSeq_ = std::max(readSeq_, seg.lastSeq + 1);
  }

  void persistAckLocked() {
    if (ackFile_ != nullptr && acked_ != persistedAck_) {
      const int slot = ackSlot_ == 0 ? 1 : 0;
      const std::string rec = encodeAckSlot(acked_, ackCounter_ + 1);
      if (std::fseek(ackFile_, static_cast<long>(slot * kAckSlotSize), SEEK_SET) == 0 &&
          std::fwrite(rec.data(), 1, rec.size(), ackFile_) == rec.size() &&
          std::fflush(ackFile_) == 0) {
        ackSlot_ = slot;
        ++ackCounter_;
        persistedAck_ = acked_;
      }
    }
    dropAcknowledgedSegments();
  }

  const fs::path dir_;
  const uint64_t maxBytes_;
  const uint64_t segLimit_;

  mutable std::mutex mu_;
  bool onDisk_ = true;
  std::deque<Segment> segments_;  // oldest first; the last is written while writer_ is open
  uint64_t totalBytes_ = 0;
  std::deque<Message> memTail_;  // after the segments, once the disk failed
  std::FILE* writer_ = nullptr;
  std::FILE* reader_ = nullptr;
  fs::path readerPath_;
  uint64_t readerOffset_ = 0;
  uint64_t readerNext_ = 0;  // the sequence at readerOffset_ (or the first after it)
  std::FILE* ackFile_ = nullptr;
  int ackSlot_ = -1;
  uint32_t ackCounter_ = 0;

  uint64_t nextSeq_ = 1;  // the next message's sequence
  uint64_t readSeq_ = 1;  // the next one to hand out
  uint64_t acked_ = 0;    // everything up to it is acknowledged or gone
  uint64_t persistedAck_ = 0;
  std::deque<std::pair<uint64_t, bool>> inflight_;  // handed out, with acknowledged flags
  // Messages that were under way when a connection dropped, until they are
  // acknowledged: the second drop gives one up. At most a window's worth.
  struct LossRecord {
    int losses = 0;
    std::string topic;  // filled when it is handed out again
    uint64_t bytes = 0;
  };
  std::map<uint64_t, LossRecord> losses_;
  std::set<uint64_t> skip_;       // given up, not yet passed by the acknowledgement point
  std::optional<uint64_t> solo_;  // the last one that went alone
  std::vector<GivenUp> givenUp_;
  uint64_t dropped_ = 0;
  uint64_t droppedTotal_ = 0;  // never reset: the agent's dropped_messages
};

}  // namespace

std::unique_ptr<OfflineStore> openOfflineStore(const std::string& dir, uint64_t maxBytes) {
  auto s = std::make_unique<FileStore>(fs::path(dir), maxBytes);
  s->open();
  return s;
}

}  // namespace kavro::store
