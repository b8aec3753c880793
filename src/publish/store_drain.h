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
// Threads: `connected` and `disconnected` are called from the publisher's
// worker and the client's handlers and only flip state; `wake` from the
// cycle; `stop` once, from the owner. The client and the store outlive the
// drain's thread; the drain (the completion of its messages) outlives the
// client.
#pragma once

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

class StoreDrain final : private MqttClient::Completion {
 public:
  // `acked` (may be empty) hears every acknowledged sequence, on the
  // client's threads.
  StoreDrain(store::OfflineStore& store, MqttClient& client,
             std::function<void(uint64_t)> acked = {});
  ~StoreDrain() override;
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
  void run();
  void pump();
  void newConnection();
  void reportDropped();
  void completed(int token, bool ok, int code, const std::string& why) override;

  store::OfflineStore& store_;
  MqttClient& client_;
  const std::function<void(uint64_t)> acked_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = false;
  bool fresh_ = false;  // a connection not yet drained on
  bool wanted_ = false;
  bool stopping_ = false;
  // The library names a message by its token; its acknowledgement can come
  // back before the hand-over returned the token to us.
  std::mutex tokensMu_;
  std::unordered_map<int, uint64_t> sequences_;  // token -> sequence
  std::unordered_map<int, bool> early_;          // outcomes seen before their token
  std::atomic<bool> windowFull_{false};  // the pump waits for the window to drain
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> givenUp_{0};
  std::thread thread_;
};

}  // namespace kavro::publish
