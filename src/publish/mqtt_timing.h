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
  // Opening the network connection and the MQTT handshake together.
  std::chrono::milliseconds connectTimeout{30'000};
  // A PINGREQ once nothing was sent or received for this long, and the
  // connection counted as lost when its PINGRESP takes longer than the next.
  std::chrono::seconds keepAlive{30};
  std::chrono::milliseconds pingTimeout{10'000};
  // Acknowledgement waits of a metric and of the "online" announcement.
  std::chrono::milliseconds publishWait{5'000};
  std::chrono::milliseconds onlineWait{5'000};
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
