// The contract of an output (dry-run printer or MQTT publisher).
// PublishMetric, PublishBatch and Close are called from the main task only;
// health() from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "wire/discovery.h"
#include "wire/metric.h"

namespace kavro::publish {

// What the output knows of its own health; read by the agent's self figures
// and its watchdog. Counters only grow; all figures since the start.
struct PublisherHealth {
  uint64_t waitingMessages = 0;   // in the durable store or the client's memory buffer
  uint64_t waitingBytes = 0;
  uint64_t droppedMessages = 0;   // at the store's bound or the memory buffer's limit
  uint64_t reconnects = 0;        // established connections lost
  uint64_t publishFailures = 0;   // messages given up
  bool connected = false;
  std::chrono::steady_clock::time_point workerBeat{};  // last sign of life of the MQTT worker; epoch = no worker
};

class MetricPublisher {
 public:
  virtual ~MetricPublisher() = default;
  virtual Status PublishMetric(const wire::Metric& m) = 0;
  // Publishes `metrics` in their order and returns one status per metric, in
  // the same order. An output that can have several metrics under way at once
  // overrides this so a whole batch costs about one wait, not one per metric;
  // by default the metrics are published one after another.
  virtual std::vector<Status> PublishBatch(std::span<const wire::Metric> metrics) {
    std::vector<Status> out;
    out.reserve(metrics.size());
    for (const auto& m : metrics) out.push_back(PublishMetric(m));
    return out;
  }
  // Discovery documents: retained, handed over before any metric published
  // after this call. An empty payload removes the document at its topic.
  // The MQTT output keeps the documents and sends them all again after every
  // (re)connection and when Home Assistant announces it is back online.
  virtual void PublishDiscovery(std::span<const wire::RetainedMessage> msgs) { (void)msgs; }
  // Called after every cycle. The MQTT output, once, after its first
  // connection: removes the retained discovery documents under the agent's
  // own node that were not handed over since the start (stale ones).
  virtual void ClearStaleDiscovery() {}
  virtual void Close() = 0;
  // Thread-safe: called from the main task and the watchdog.
  virtual PublisherHealth health() const { return {}; }
};

}  // namespace kavro::publish
