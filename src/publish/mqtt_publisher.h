// The MQTT output. Blocks up to about 10 s for the first connection and
// carries on without it; fails only when the offline message cannot be built.
#pragma once

#include <memory>

#include "config/config.h"
#include "core/error.h"
#include "publish/publisher.h"

namespace kavro::publish {

Result<std::unique_ptr<MetricPublisher>> newMqttPublisher(const config::Config& cfg);

// Silences the MQTT client library and sets it up for the whole process.
// Safe to call more than once, but the first call must come before any MQTT
// client of the process exists (the publisher calls it when it creates its
// own; a program that makes clients of its own calls it at its start).
void prepareClientLibrary();

}  // namespace kavro::publish
