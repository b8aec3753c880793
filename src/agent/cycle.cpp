#include "agent/cycle.h"

#include <exception>
#include <mutex>

#include "core/log.h"

namespace kavro::agent {

namespace {

// A provider that throws would otherwise end the process; its cycle's
// result is reported as an error instead.
Result<providers::MetricList> collectGuarded(providers::Provider& p, Context& ctx) {
  try {
    return p.Collect(ctx);
  } catch (const std::exception& e) {
    return fail(std::string("unexpected exception: ") + e.what());
  } catch (...) {
    return fail("unexpected exception");
  }
}

}  // namespace

void collectAndPublish(const ContextPtr& signalCtx, ProviderList& providers,
                       publish::MetricPublisher& pub, std::chrono::steady_clock::duration deadline,
                       Workers* workers, wire::DiscoveryAnnouncer* discovery) {
  providers::MetricList results;
  std::mutex mu;
  std::vector<std::function<void()>> tasks;
  tasks.reserve(providers.size());
  for (auto& p : providers) {
    tasks.emplace_back([&, prov = p.get()] {
      auto ctx = Context::withTimeout(signalCtx, deadline);
      auto got = collectGuarded(*prov, *ctx);
      if (!got) {
        log::line("provider " + std::string(prov->Name()) + " failed: " + got.error().message());
      } else if (!got->empty()) {
        std::lock_guard lk(mu);
        results.insert(results.end(), std::make_move_iterator(got->begin()),
                       std::make_move_iterator(got->end()));
      }
      ctx->cancel();  // release the derived context before counting done
    });
  }
  if (workers != nullptr) {
    workers->runAll(tasks);
  } else {
    Workers once;
    once.runAll(tasks);
  }

  // Taken even without discovery, so the providers' lists stay short.
  std::vector<std::string> retired;
  std::vector<wire::Metric> retiredMetrics;
  for (auto& p : providers) {
    auto r = p->takeRetiredTopics();
    retired.insert(retired.end(), std::make_move_iterator(r.begin()),
                   std::make_move_iterator(r.end()));
    auto rm = p->takeRetiredMetrics();
    retiredMetrics.insert(retiredMetrics.end(), std::make_move_iterator(rm.begin()),
                          std::make_move_iterator(rm.end()));
  }
  if (discovery != nullptr) {
    if (auto docs = discovery->forCycle(results, retired, retiredMetrics); !docs.empty()) {
      pub.PublishDiscovery(docs);
    }
  }

  // The whole list at once: the output can have every message under way
  // together, so a cycle during an outage waits about one acknowledgement
  // time instead of one per metric, and no measurement is skipped meanwhile.
  std::vector<Status> statuses;
  try {
    statuses = pub.PublishBatch(results);
  } catch (const std::exception& e) {
    statuses.assign(results.size(), fail(std::string("unexpected exception: ") + e.what()));
  }
  statuses.resize(results.size(), fail("no status from the output"));
  for (size_t i = 0; i < results.size(); ++i) {
    if (statuses[i]) continue;
    const auto& m = results[i];
    log::line("publish " + m.Device + "/" + m.Name + " failed: " + statuses[i].error().message());
  }
}

void runLoop(const ContextPtr& ctx, std::chrono::steady_clock::duration period,
             const std::function<void()>& cycle) {
  using Clock = std::chrono::steady_clock;
  if (period <= Clock::duration::zero()) period = std::chrono::seconds(10);
  auto next = Clock::now() + period;
  bool pending = false;
  for (;;) {
    if (pending) {
      pending = false;
      if (ctx->done()) break;
    } else {
      if (ctx->waitUntil(next)) break;
      next += period;
    }
    cycle();
    // Ticks that fell due while the cycle ran: the first is kept, the rest
    // dropped, and the schedule stays on whole periods from the start.
    auto now = Clock::now();
    if (now >= next) {
      pending = true;
      next += ((now - next) / period + 1) * period;
    }
  }
}

}  // namespace kavro::agent
