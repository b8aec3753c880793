// The agent's own figures (self_metrics): device "agent", source "agent",
// one catalogue row each (wire/catalogue.h). A provider like the host ones,
// so the figures ride the same cycle, batch and discovery: its memory and
// CPU time, what waits to be sent, what was dropped or given up, the
// connections lost, and how long the previous cycle took.
#pragma once

#include "agent/progress.h"
#include "providers/provider.h"
#include "publish/publisher.h"

namespace kavro::agent {

class SelfFigures final : public providers::Provider {
 public:
  // Both outlive the provider.
  SelfFigures(const publish::MetricPublisher& pub, const CycleClock& cycles)
      : pub_(pub), cycles_(cycles) {}

  std::string_view Name() const override { return "agent"; }
  // cycle_seconds is left out of the first cycle (there is no previous one);
  // rss and cpu_seconds when the process cannot be read.
  Result<providers::MetricList> Collect(Context& ctx) override;

 private:
  const publish::MetricPublisher& pub_;
  const CycleClock& cycles_;
};

}  // namespace kavro::agent
