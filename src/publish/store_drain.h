// Moves messages from the backlog (the durable store, or the in-memory one)
// to the MQTT client: the oldest first, a bounded window under way at a
// time, and each one removed from the backlog only once the broker
// acknowledged it.
//
// Everything goes through the backlog in the order it was appended, so the
// order per topic on the wire is the measurement order, also while a
// backlog drains; the drain runs on its own thread, so a cycle only appends
// and is never held up by a backlog.
//
// A message never holds back what follows it: one the client refuses for
// its own sake is given up at once, and one the broker drops connections
// over goes alone after the first drop and is given up at the second (the
// store's rules), without taking the rest of its window along.
//
// Threads: `connected` and `disconnected` are called from the publisher's
// worker and the client's handlers and only flip state; `wake` from the
// cycle; `stop` once, from the owner. The client and the store outlive the
// drain's thread; the drain (the completion of its messages) outlives the
// client.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "publish/mqtt_client.h"
#include "store/offline_store.h"

namespace kavro::publish {

// Messages handed to the client and not yet acknowledged, at most.
inline constexpr size_t kDrainWindow = 512;

class StoreDrain final {
 public:
  // `done` (may be empty) hears every sequence that is done with: each one
  // the broker acknowledged (`delivered`), on the client's threads, and each
  // one given up because the client refused it, on the drain's (its log line
  // is the drain's).
  using Done = std::function<void(uint64_t seq, bool delivered)>;
  StoreDrain(store::OfflineStore& store, MessageSink& client, Done done = {});
  ~StoreDrain();
  StoreDrain(const StoreDrain&) = delete;
  StoreDrain& operator=(const StoreDrain&) = delete;

  // A connection was established: what was under way on the previous one is
  // handed over again, then the backlog drains.
  void connected();
  // The connection is gone: nothing more is handed over until the next one.
  void disconnected();
  // New messages were appended.
  void wake();
  // Waits up to `settle` for the messages under way (when connected), then
  // ends the thread and records the acknowledgement point.
  void stop(std::chrono::milliseconds settle);

  // Messages dropped at the backlog's bound and given up, since the start.
  uint64_t dropped() const { return dropped_.load(); }
  uint64_t givenUp() const { return givenUp_.load(); }

 private:
  // The completion of the messages handed over on one connection. The
  // library names a message by a token it recycles, so an outcome counts
  // only for the connection it was sent on: a late one from an earlier
  // connection would otherwise match whichever message got the token next.
  struct Tag final : MqttClient::Completion {
    void completed(int token, bool ok, int code, const std::string& why) override;
    StoreDrain* drain = nullptr;
    std::atomic<uint64_t> connection{0};
  };

  void run();
  void pump();
  void newConnection();
  void reportDropped();
  void completed(uint64_t connection, int token, bool ok);

  store::OfflineStore& store_;
  MessageSink& client_;
  const Done done_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = false;
  bool fresh_ = false;  // a connection not yet drained on
  bool wanted_ = false;
  bool stopping_ = false;
  // Outcomes can come late, so tags are kept for a few connections; the
  // library reports a connection's outcomes long before the eighth next.
  std::array<Tag, 8> tags_;
  // The connection's outcomes, by the library's token; an outcome can come
  // back before the hand-over returned the token to us.
  std::mutex tokensMu_;
  uint64_t connection_ = 0;                      // counted from 1; 0 before the first
  std::unordered_map<int, uint64_t> sequences_;  // token -> sequence
  std::unordered_map<int, bool> early_;          // outcomes seen before their token
  std::atomic<bool> windowFull_{false};  // the pump waits for the window to drain
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> givenUp_{0};
  std::thread thread_;
};

}  // namespace kavro::publish
