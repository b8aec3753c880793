// Encoding of one metric (topic + payload) and of status messages. The dry-run
// printer and the MQTT publisher both use these, so the dry run shows exactly
// what goes on the wire.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "wire/metric.h"

namespace kavro::wire {

// Whole milliseconds since the Unix epoch, truncated toward zero.
int64_t unixMillis(SystemTime t);

// {"value":..,"ts":..,"unit":..,"source":..}
Status metricPayload(std::string& out, double value, int64_t tsMillis, std::string_view unit,
                     std::string_view source);
// {"status":..,"ts":..}
Status statusPayload(std::string& out, std::string_view status, int64_t tsMillis);

struct Encoded {
  std::string topic;
  std::string payload;
};

// The encoding steps shared by all outputs. `now` stamps an unset Timestamp.
// Reuses the strings' capacity.
Status encodeMetric(Encoded& out, const Metric& m, std::string_view topicTemplate,
                    std::string_view host, SystemTime now);

// The status topic: the template rendered with the host and empty device/metric.
std::string renderStatusTopic(std::string_view statusTemplate, std::string_view host);

}  // namespace kavro::wire
