#include "agent/progress.h"

#include <algorithm>

#include "config/redact.h"

namespace kavro::agent {

using std::chrono::duration_cast;
using std::chrono::seconds;

seconds progressLimit(seconds interval) { return std::max(interval * 3, seconds(60)); }

std::optional<std::string> stuckReason(SteadyClock::time_point now,
                                       SteadyClock::time_point loopStart,
                                       std::optional<SteadyClock::time_point> lastCycleStart,
                                       SteadyClock::time_point workerBeat, seconds interval) {
  const auto limit = progressLimit(interval);
  const auto cycle = lastCycleStart.value_or(loopStart);
  if (now - cycle > limit) {
    return "no cycle started for " + std::to_string(duration_cast<seconds>(now - cycle).count()) +
           " s";
  }
  if (workerBeat != SteadyClock::time_point{} && now - workerBeat > limit) {
    return "the mqtt worker has not moved for " +
           std::to_string(duration_cast<seconds>(now - workerBeat).count()) + " s";
  }
  return std::nullopt;
}

std::string groupThousands(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

namespace {

std::string outputState(const StatusFacts& f) {
  if (f.dryRun) return "dry run: printing, not publishing";
  const std::string waiting =
      groupThousands(f.waiting) + " waiting" + (f.store ? " in the store" : "");
  if (f.connected) return "publishing to " + f.broker + ", " + waiting;
  if (!f.everConnected) return "connecting to " + f.broker + ", " + waiting;
  return "broker away for " + std::to_string(f.awayFor.count()) + " s, " + waiting;
}

}  // namespace

std::string statusLine(const StatusFacts& f) {
  return outputState(f) + (f.provisioning ? "; provisioning vector" : "");
}

std::string displayBroker(const std::string& brokerList) {
  const auto all = config::shownAddresses(brokerList);
  if (all.empty()) return "no broker";
  return all.front();
}

}  // namespace kavro::agent
