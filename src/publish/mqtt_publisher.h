// The MQTT output. Blocks up to about 10 s for the first connection and
// carries on without it; fails only when the offline message cannot be built.
#pragma once

#include <memory>

#include "config/config.h"
#include "core/error.h"
#include "publish/publisher.h"

namespace kavro::publish {

Result<std::unique_ptr<MetricPublisher>> newMqttPublisher(const config::Config& cfg);

}  // namespace kavro::publish
