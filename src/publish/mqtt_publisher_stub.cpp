// Placeholder until the MQTT publisher lands.
#include "publish/mqtt_publisher.h"

namespace kavro::publish {
Result<std::unique_ptr<MetricPublisher>> newMqttPublisher(const config::Config&) {
  return fail("mqtt output not built");
}
}  // namespace kavro::publish
