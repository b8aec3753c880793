// The contract of a metric source.
//
// Collect() is called once per cycle on a task of its own; cycles never
// overlap, so a provider's own members need no lock. It returns the cycle's
// metrics, an empty list when there is nothing to report, or an error for a
// failure of the whole collection. Providers never throw.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "wire/metric.h"

namespace kavro::providers {

using wire::Metric;
using MetricList = std::vector<Metric>;

class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string_view Name() const = 0;
  virtual Result<MetricList> Collect(Context& ctx) = 0;
  // The topics whose series ended for good since the last call (a process
  // that exited), each reported once. Called after Collect on the same task
  // or after the cycle's tasks have finished.
  virtual std::vector<std::string> takeRetiredTopics() { return {}; }
  // The same for per-device figures (an unplugged disk, a removed
  // interface), as the metrics that were published for them, values unset.
  virtual std::vector<wire::Metric> takeRetiredMetrics() { return {}; }
};

// The one Source tag shared by every host provider.
inline constexpr std::string_view kHostSource = "hoststats";

}  // namespace kavro::providers
