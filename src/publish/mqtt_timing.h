// The MQTT publisher's waits and retry intervals. The defaults are the
// product's; tests shorten them so an outage can be shown in seconds.
#pragma once

#include <chrono>
#include <memory>

#include "config/config.h"
#include "core/error.h"
#include "publish/publisher.h"

namespace kavro::publish {

struct MqttTiming {
  // How long creation waits for the first connection.
  std::chrono::milliseconds initialWait{10'000};
  // Between failed attempts of the first connection.
  std::chrono::milliseconds firstRetry{5'000};
  // After a lost connection: first wait after a failed attempt, doubled up to the cap.
  std::chrono::milliseconds reconnectMin{1'000};
  std::chrono::milliseconds reconnectMax{600'000};
  // The three waits above are drawn at random around their values
  // (publish/backoff.h). Off only where the fixed schedule is measured.
  bool jitter = true;
  // After a lost connection, before the first attempt: the client library
  // winds the old connection down on its own threads and can drop a connect
  // handed over meanwhile without reporting it (seen at a quarter of a second
  // on a loaded machine; a second is what the waits after a loss start at).
  std::chrono::milliseconds lossSettle{1'000};
  // Acknowledgement waits of a metric and of the "online" announcement.
  std::chrono::milliseconds publishWait{5'000};
  std::chrono::milliseconds onlineWait{5'000};
  // The handshake that finds out why the broker's certificate was refused.
  std::chrono::milliseconds tlsProbeWait{3'000};
  // Disconnect quiesce time at Close, and the wait before it for the
  // acknowledgement of the "offline" status.
  std::chrono::milliseconds closeQuiesce{250};
  std::chrono::milliseconds offlineWait{1'000};
};

// Messages kept while the broker is away, oldest dropped first. With whole
// cycles held now (about 31 host metrics every 10 s at the default settings)
// this covers about an hour and a half of outage.
inline constexpr int kMaxBufferedMessages = 17'280;

Result<std::unique_ptr<MetricPublisher>> newMqttPublisher(const config::Config& cfg,
                                                          const MqttTiming& timing);

}  // namespace kavro::publish
