// LibreHardwareMonitor's document comes over HTTP from whatever listens on
// the sensor port, so any bytes must give metrics or an error. Every metric
// must also be publishable as it stands: a finite value and topic parts that
// the topic rules leave unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "providers/gpu_lhm_parse.h"
#include "wire/topic.h"

namespace {

bool publishablePart(std::string_view part) {
  return !part.empty() && part.find_first_of(std::string_view("/+# \0", 5)) == part.npos &&
         kavro::wire::SanitizeTopicPart(part) == part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace lhm = kavro::providers::lhm;
  auto root = lhm::decodeSensorTree(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!root) return 0;
  auto metrics = lhm::buildMetrics(*root, {});
  if (!metrics) return 0;
  if (metrics->size() > lhm::kMaxMetrics) std::abort();
  for (const auto& m : *metrics) {
    if (!std::isfinite(m.Value)) std::abort();
    if (!publishablePart(m.Device) || !publishablePart(m.Name)) std::abort();
    if (m.Source != lhm::kSource || !m.Topic.empty()) std::abort();
  }
  // The whole tree: every sensor on a topic of its own.
  auto all = lhm::buildHardwareMetrics(
      *root, {"gpu", "cpu", "mainboard", "memory", "storage", "network"}, {});
  if (!all) return 0;
  if (all->size() > lhm::kMaxMetrics) std::abort();
  std::set<std::string> topics;
  for (const auto& m : *all) {
    if (!std::isfinite(m.Value)) std::abort();
    if (!publishablePart(m.Device) || !publishablePart(m.Name)) std::abort();
    if (!topics.insert(m.Device + "/" + m.Name).second) std::abort();
  }
  return 0;
}
