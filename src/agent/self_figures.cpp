#include "agent/self_figures.h"

#include "platform/self_memory.h"
#include "wire/catalogue.h"

namespace kavro::agent {

namespace {

wire::Metric selfMetric(size_t figure, double value, wire::SystemTime ts) {
  const wire::Figure& f = wire::figure(figure);
  wire::Metric m;
  m.Device = std::string(f.device);
  m.Name = std::string(f.name);
  m.Value = value;
  m.Unit = std::string(f.unit);
  m.Source = std::string(wire::kAgentSource);
  m.Timestamp = ts;
  return m;
}

double asValue(uint64_t v) { return static_cast<double>(v); }

}  // namespace

Result<providers::MetricList> SelfFigures::Collect(Context&) {
  const auto ts = std::chrono::system_clock::now();
  providers::MetricList out;
  out.reserve(wire::fig::kCount - wire::fig::kAgentRss);
  if (auto u = platform::selfUsage()) {
    out.push_back(selfMetric(wire::fig::kAgentRss, asValue(u->residentBytes), ts));
    out.push_back(selfMetric(wire::fig::kAgentCpuSeconds, u->cpuSeconds, ts));
  }
  const publish::PublisherHealth h = pub_.health();
  out.push_back(selfMetric(wire::fig::kAgentStoreMessages, asValue(h.waitingMessages), ts));
  out.push_back(selfMetric(wire::fig::kAgentStoreBytes, asValue(h.waitingBytes), ts));
  out.push_back(selfMetric(wire::fig::kAgentDroppedMessages, asValue(h.droppedMessages), ts));
  out.push_back(selfMetric(wire::fig::kAgentReconnects, asValue(h.reconnects), ts));
  out.push_back(selfMetric(wire::fig::kAgentPublishFailures, asValue(h.publishFailures), ts));
  if (auto d = cycles_.lastDuration()) {
    out.push_back(
        selfMetric(wire::fig::kAgentCycleSeconds, std::chrono::duration<double>(*d).count(), ts));
  }
  return out;
}

}  // namespace kavro::agent
