// LibreHardwareMonitor's document comes over HTTP from whatever listens on
// the sensor port, so any bytes must give metrics or an error. Every metric
// must also be publishable as it stands: a finite value and topic parts that
// the topic rules leave unchanged.
//
// The decoder must also agree with the one it replaced (lhm_reference.h, on
// nlohmann's parser): the same documents accepted, and the same tree once
// the empty nodes the reference keeps are left out.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lhm_reference.h"
#include "providers/gpu_lhm_parse.h"
#include "wire/topic.h"

namespace {

bool publishablePart(std::string_view part) {
  return !part.empty() && part.find_first_of(std::string_view("/+# \0", 5)) == part.npos &&
         kavro::wire::SanitizeTopicPart(part) == part;
}

namespace lhm = kavro::providers::lhm;

bool empty(const lhm::LHMNode& n) {
  return n.ID == 0 && n.Text.empty() && n.Value.empty() && n.Min.empty() && n.Max.empty() &&
         n.HardwareID.empty() && n.SensorID.empty() && n.Type.empty() && n.ImageURL.empty() &&
         n.Children.empty();
}

// Leaves out, bottom up, the children that are empty nodes.
void prune(lhm::LHMNode& n) {
  for (auto& c : n.Children) prune(c);
  std::erase_if(n.Children, [](const lhm::LHMNode& c) { return empty(c); });
}

bool same(const lhm::LHMNode& a, const lhm::LHMNode& b) {
  if (a.ID != b.ID || a.Text != b.Text || a.Value != b.Value || a.Min != b.Min ||
      a.Max != b.Max || a.HardwareID != b.HardwareID || a.SensorID != b.SensorID ||
      a.Type != b.Type || a.ImageURL != b.ImageURL || a.Children.size() != b.Children.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.Children.size(); ++i) {
    if (!same(a.Children[i], b.Children[i])) return false;
  }
  return true;
}

bool limitReached(const std::string& error) {
  return error == "exceeded max depth" || error.find(" nodes") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto root = lhm::decodeSensorTree(doc);

  // Recursion in prune and same is fine at the depths a fuzzer's inputs reach.
  auto ref = lhm::reference::decodeWithNlohmann(doc);
  if (ref && root) {
    prune(*ref);
    lhm::LHMNode mine = *root;
    prune(mine);
    if (!same(*ref, mine)) std::abort();
  } else if (ref && !root) {
    // nlohmann ends a document at a NUL byte; the decoder calls it an error.
    if (!limitReached(root.error().message()) && doc.find('\0') == doc.npos) std::abort();
  } else if (!ref && root) {
    std::abort();
  }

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
