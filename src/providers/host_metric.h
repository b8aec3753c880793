// Building blocks shared by the six host providers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/provider.h"
#include "wire/catalogue.h"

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

// The total of a catalogue figure.
inline Metric hostMetric(size_t figure, double value, wire::SystemTime ts) {
  const wire::Figure& f = wire::figure(figure);
  return hostMetric(f.device, f.name, value, f.unit, ts);
}

// A catalogue figure of one device; `part` is already topic-safe
// (wire::devicePartsFor).
inline Metric deviceMetric(size_t figure, std::string_view part, double value,
                           wire::SystemTime ts) {
  const wire::Figure& f = wire::figure(figure);
  return hostMetric(wire::perDeviceDevice(f.perDevice, part), f.name, value, f.unit, ts);
}

// Counters are exact in a double up to 2^53; beyond that the nearest value.
inline double asValue(uint64_t v) { return static_cast<double>(v); }

inline wire::SystemTime nowTs() { return std::chrono::system_clock::now(); }

// The per-device figures of a provider's last successful collection. A
// figure that was there and is gone from the next successful one (an
// unplugged disk, a removed interface) is retired once; a failed collection
// retires nothing.
class DeviceFigures {
 public:
  explicit DeviceFigures(std::string_view kind) : prefix_(std::string(kind) + "_") {}

  void update(const MetricList& out) {
    std::map<std::pair<std::string, std::string>, Metric> now;
    for (const Metric& m : out) {
      if (!m.Device.starts_with(prefix_)) continue;
      Metric key = m;
      key.Value = 0;
      key.Timestamp.reset();
      now.emplace(std::pair{m.Device, m.Name}, std::move(key));
    }
    for (auto& [k, m] : last_) {
      if (!now.contains(k)) retired_.push_back(std::move(m));
    }
    last_ = std::move(now);
  }

  std::vector<Metric> take() { return std::exchange(retired_, {}); }

 private:
  const std::string prefix_;
  std::map<std::pair<std::string, std::string>, Metric> last_;
  std::vector<Metric> retired_;
};

}  // namespace kavro::providers
