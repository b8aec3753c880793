// Moves messages from the durable store to the MQTT client: the oldest
// first, a bounded window under way at a time, and each one removed from
// the store only once the broker acknowledged it.
//
// Everything goes through the store in the order it was appended, so the
// order per topic on the wire is the measurement order, also while a
// backlog drains; the drain runs on its own thread, so a cycle only appends
// and is never held up by a backlog.
//
// Threads: `connected` and `disconnected` are called from the client's
// handlers and only flip state; `wake` from the cycle; `stop` once, from
// the owner. The client and the store outlive the drain.
#pragma once

#include <mqtt/async_client.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "store/offline_store.h"

namespace kavro::publish {

// Messages handed to the client and not yet acknowledged, at most.
inline constexpr size_t kDrainWindow = 512;

class StoreDrain final : private mqtt::iaction_listener {
 public:
  StoreDrain(store::OfflineStore& store, mqtt::async_client& client);
  ~StoreDrain() override;
  StoreDrain(const StoreDrain&) = delete;
  StoreDrain& operator=(const StoreDrain&) = delete;

  // A connection was established: what was under way on the previous one is
  // handed over again, then the store drains.
  void connected();
  // The connection is gone: nothing more is handed over until the next one.
  void disconnected();
  // New messages were appended.
  void wake();
  // Waits up to `settle` for the messages under way (when connected), then
  // ends the thread and records the acknowledgement point.
  void stop(std::chrono::milliseconds settle);

 private:
  void run();
  void pump();
  void newConnection();
  void reportDropped();
  void on_success(const mqtt::token& tok) override;
  void on_failure(const mqtt::token& tok) override;

  store::OfflineStore& store_;
  mqtt::async_client& client_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = false;
  bool fresh_ = false;  // a connection not yet drained on
  bool wanted_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kavro::publish
