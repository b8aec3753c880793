// One measurement, as every provider produces it and every output consumes it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace kavro::wire {

class JsonWriter;

// A record published instead of the standard value payload. Members are
// written in their declared order by the implementation.
class Payload {
 public:
  virtual ~Payload() = default;
  virtual Status writeJson(JsonWriter& w) const = 0;
};

using SystemTime = std::chrono::system_clock::time_point;

struct Metric {
  std::string Device;
  std::string Name;
  double Value = 0;
  std::string Unit;
  std::string Source;
  // Unset means "now, at publication".
  std::optional<SystemTime> Timestamp;
  // When not empty: the complete topic; the template is not applied.
  std::string Topic;
  // When present: published instead of the value payload.
  std::shared_ptr<const wire::Payload> Payload;
};

}  // namespace kavro::wire
