// One collection cycle and the timed loop around it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "agent/workers.h"
#include "core/context.h"
#include "providers/provider.h"
#include "publish/publisher.h"
#include "wire/announcer.h"

namespace kavro::agent {

using ProviderList = std::vector<std::unique_ptr<providers::Provider>>;

inline constexpr std::chrono::seconds kProviderDeadline{10};

// Runs every provider at once, each with a deadline derived from `signalCtx`,
// then hands the collected metrics to `pub` as one batch on the calling thread.
// Returns after all providers finished and the batch was handed over and
// awaited (the output bounds that wait).
// Provider tasks run on `workers` when given, else on threads made for this call.
// With `discovery`, the documents of topics new in this batch and the
// removals of retired topics are handed to `pub` before the batch.
void collectAndPublish(const ContextPtr& signalCtx, ProviderList& providers,
                       publish::MetricPublisher& pub,
                       std::chrono::steady_clock::duration deadline = kProviderDeadline,
                       Workers* workers = nullptr, wire::DiscoveryAnnouncer* discovery = nullptr);

// Calls `cycle` on a ticker of `period` until `ctx` is cancelled. The first
// cycle runs one period after the call. Ticks keep the ticker's own schedule;
// ticks that fall due during a cycle collapse into at most one pending tick.
void runLoop(const ContextPtr& ctx, std::chrono::steady_clock::duration period,
             const std::function<void()>& cycle);

}  // namespace kavro::agent
