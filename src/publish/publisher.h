// The contract of an output (dry-run printer or MQTT publisher).
// PublishMetric and Close are called from the main task only.
#pragma once

#include "core/error.h"
#include "wire/metric.h"

namespace kavro::publish {

class MetricPublisher {
 public:
  virtual ~MetricPublisher() = default;
  virtual Status PublishMetric(const wire::Metric& m) = 0;
  virtual void Close() = 0;
};

}  // namespace kavro::publish
