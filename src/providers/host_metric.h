// Building blocks shared by the six host providers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "providers/provider.h"

namespace kavro::providers {

// A host metric: fixed Source tag, no topic, no payload.
inline Metric hostMetric(std::string_view device, std::string_view name, double value,
                         std::string_view unit, wire::SystemTime ts) {
  Metric m;
  m.Device = std::string(device);
  m.Name = std::string(name);
  m.Value = value;
  m.Unit = std::string(unit);
  m.Source = std::string(kHostSource);
  m.Timestamp = ts;
  return m;
}

// Counters are exact in a double up to 2^53; beyond that the nearest value.
inline double asValue(uint64_t v) { return static_cast<double>(v); }

inline wire::SystemTime nowTs() { return std::chrono::system_clock::now(); }

}  // namespace kavro::providers
