#include "agent/agent.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/check_config.h"
#include "agent/cycle.h"
#include "agent/options.h"
#include "agent/progress.h"
#include "agent/self_figures.h"
#include "agent/service_command.h"
#include "agent/watchdog.h"
#include "config/config.h"
#include "config/exposure.h"
#include "core/context.h"
#include "core/log.h"
#include "core/test_seam.h"
#include "host/host_stats.h"
#include "logship/logship.h"
#include "platform/hostname.h"
#include "platform/os_name.h"
#include "platform/self_memory.h"
#include "platform/service_notify.h"
#include "platform/signals.h"
#include "providers/gpu_lhm.h"
#include "providers/gpu_lhm_parse.h"
#include "providers/hwmon.h"
#include "providers/host_providers.h"
#include "providers/process.h"
#include "publish/mqtt_publisher.h"
#include "publish/printer.h"
#include "wire/announcer.h"
#include "wire/catalogue.h"
#include "wire/encode.h"

namespace kavro::agent {

namespace {


std::unique_ptr<publish::MetricPublisher> makePublisher(const config::Config& cfg) {
  if (cfg.DryRun) return std::make_unique<publish::Printer>(cfg);
  auto pub = publish::newMqttPublisher(cfg);
  if (!pub) log::fatal("mqtt init failed: " + pub.error().message());
  return std::move(*pub);
}

// Null unless discovery is on. Values go stale after three scan periods: the
// cycle's, or for processes the scans' (spaced by whole cycles).
std::unique_ptr<wire::DiscoveryAnnouncer> makeAnnouncer(const config::Config& cfg) {
  if (!cfg.HADiscovery) return nullptr;
  wire::DiscoverySettings s;
  s.prefix = cfg.HADiscoveryPrefix;
  while (s.prefix.size() > 1 && s.prefix.back() == '/') s.prefix.pop_back();
  s.host = cfg.Host;
  s.statusTopic = wire::renderStatusTopic(cfg.StatusTopic, cfg.Host);
  const int64_t interval = cfg.Interval().count();
  const int64_t processEvery =
      std::max<int64_t>(1, (cfg.ProcessIntervalDuration().count() + interval - 1) / interval);
  s.expireAfterSeconds = 3 * interval;
  s.processExpireAfterSeconds = 3 * interval * processEvery;
  s.agentVersion = KAVRO_VERSION;
  s.model = platform::osDisplayName();
  s.processAttributes = cfg.ProcessMetrics.Info;
  return std::make_unique<wire::DiscoveryAnnouncer>(std::move(s), cfg.TopicTemplate);
}

ProviderList makeProviders(const config::Config& cfg, host::HostStats& hs) {
  ProviderList list;
  if (cfg.EnableLocal) {
    providers::HostProviderOptions opts;
    opts.perDevice = cfg.PerDevice;
    opts.defaultDiskPaths = cfg.DiskPaths == std::vector<std::string>{defaultDiskPath()};
    for (auto& p : providers::makeHostProviders(hs, cfg.DiskPaths, opts)) {
      if (p) list.push_back(std::move(p));
    }
  }
  const std::vector<std::string> hardware =
      cfg.Hardware.empty() ? std::vector<std::string>{"gpu"} : cfg.Hardware;
  if (auto gpu = providers::newGpuLhmProvider(providers::kGpuDocumentURL, hardware)) list.push_back(std::move(gpu));
  // The OS's own sensors (Linux hwmon) come with the kinds beyond the GPU.
  if (providers::lhm::hardwareMode(hardware)) {
    list.push_back(std::make_unique<providers::HwmonProvider>(hs, hardware));
  }
  if (cfg.EnableProcess && !cfg.ProcessNames.empty()) {
    if (auto proc = providers::newProcessProvider(cfg, hs)) list.push_back(std::move(proc));
  }
  return list;
}

int startAgent(const FlagSet& fs, host::HostStats& hs, const AgentHooks& hooks);

// Logs the process's own memory once, at the first cycle at or after the
// time asked for, so that a user can hold it against the system's tools.
class SelfReport {
 public:
  SelfReport(int64_t afterSeconds, std::chrono::steady_clock::time_point start)
      : start_(start) {
    if (afterSeconds > 0) due_ = start + std::chrono::seconds(afterSeconds);
  }

  void check() {
    if (!due_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < *due_) return;
    due_.reset();
    auto after = std::chrono::duration_cast<std::chrono::seconds>(now - start_);
    if (auto m = platform::selfMemory()) {
      log::line(platform::selfMemoryLine(after, *m));
    } else {
      log::line("agent: memory report failed: " + m.error().message());
    }
  }

 private:
  std::chrono::steady_clock::time_point start_;
  std::optional<std::chrono::steady_clock::time_point> due_;
};

int runAgent(int argc, char** argv) {
  // The host facility's start-up work (CPU baseline and the rest) comes first.
  host::HostStats& hs = host::systemHostStats();

  FlagSet fs = makeFlagSet();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (fs.parse(args)) {
    case FlagSet::Outcome::kHelp:
      std::fputs(fs.usage().c_str(), stderr);
      return 0;
    case FlagSet::Outcome::kError:
      std::fputs((fs.error() + "\n" + fs.usage()).c_str(), stderr);
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }
  if (fs.has("service") && fs.given("service")) {
    return serviceCommand(fs, [&](const AgentHooks& hooks) { return startAgent(fs, hs, hooks); });
  }
  return startAgent(fs, hs, {});
}

int startAgent(const FlagSet& fs, host::HostStats& hs, const AgentHooks& hooks) {
  if (fs.boolValue("check-config")) return checkConfig(fs, stdout);
  const auto started = std::chrono::steady_clock::now();

  // A log file given as an option (the service's command line) opens before
  // the configuration loads, so that an error in it lands in the file too.
  // The option beats every other layer, so it is the final choice.
  const std::string earlyLog = fs.given("log-file") ? fs.textValue("log-file") : "";
  if (!earlyLog.empty()) {
    if (auto st = log::toFile(earlyLog); !st) {
      log::fatal("log file: " + earlyLog + ": " + st.error().message());
    }
  }
  config::DecodeNotes notes;
  auto loaded = config::Load(fs.textValue("config"), &notes);
  if (!loaded) log::fatal("config load failed: " + loaded.error().message());
  config::Config cfg = std::move(*loaded);
  applyOptions(fs, cfg);
  SelfReport selfReport(cfg.SelfReportSeconds, started);
  if (auto st = checkFigureKinds(cfg); !st) log::fatal("config: " + st.error().message());
  if (auto st = applyDerived(cfg, &platform::dnsHostName); !st) {
    log::fatal("hostname lookup failed: " + st.error().message());
  }

  if (fs.boolValue("print-vector-config")) {
    auto doc = logship::displayConfig(cfg);
    if (!doc) log::fatal("failed to generate vector config: " + doc.error().message());
    std::string out = *doc + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return 0;
  }

  if (!cfg.LogFile.empty() && cfg.LogFile != earlyLog) {
    if (auto st = log::toFile(cfg.LogFile); !st) {
      log::fatal("log file: " + cfg.LogFile + ": " + st.error().message());
    }
  }
  // A service (Windows) keeps its configuration for the administrators
  // alone, so it warns even when the file holds no secret yet.
  if (auto warning = config::readableConfigWarning(fs.textValue("config"), hooks.stop != nullptr)) {
    log::notice(log::Notice::kWarning, *warning);
  }

  // A misspelt key is still ignored, as it always was, but no longer silently.
  for (const auto& unknown : notes.unknownKeys) log::line("config: " + unknown);

  // A service stops through its manager's controls only: console events
  // such as a user logging off must not end it. The watch comes before the
  // publisher, the providers and the log shipper are made: an interrupt
  // while they start (the first connection may take seconds) is a stop
  // request like any other, not the default action's sudden end without the
  // offline status.
  auto signalCtx = Context::withCancel(hooks.stop ? hooks.stop : Context::background());
  std::unique_ptr<platform::SignalWatch> watch;
  if (!hooks.stop) watch = std::make_unique<platform::SignalWatch>(signalCtx);

  auto pub = makePublisher(cfg);
  auto announcer = makeAnnouncer(cfg);
  if (announcer && cfg.EnableLocal) pub->PublishDiscovery(announcer->hostConfigs());
  if (hooks.running) hooks.running();

  // Returns at once: provisioning Vector (perhaps a download) goes on beside
  // the collection, so neither the service manager's start nor the first
  // cycle waits for an optional log shipper.
  auto shipper = logship::newShipper(cfg);
  {
    auto never = Context::background();
    if (auto st = shipper->Start(*never); !st) {
      log::line("logging manager failed to start: " + st.error().message());
    }
  }

  ProviderList providerList = makeProviders(cfg, hs);

  CycleClock cycles;
  if (cfg.SelfMetrics) providerList.push_back(std::make_unique<SelfFigures>(*pub, cycles));

  WatchdogOptions wdOpts;
  wdOpts.interval = cfg.Interval();
  wdOpts.target = platform::notify::fromEnvironment();
  wdOpts.broker = displayBroker(cfg.BrokerURL);
  wdOpts.dryRun = cfg.DryRun;
  wdOpts.store = !cfg.OfflineStoreDir.empty();
  wdOpts.provisioning = [&shipper] { return shipper->provisioning(); };
  wdOpts.onStuck = hooks.stuck;
  Watchdog watchdog(std::move(wdOpts), *pub, cycles);
  // A cycle: its start is what the watchdog looks at, its length from the
  // start to the hand-over is the next cycle's cycle_seconds.
  auto cycle = [&](Workers* workers) {
    cycles.started(std::chrono::steady_clock::now());
    seam::reach("cycle");
    collectAndPublish(signalCtx, providerList, *pub, kProviderDeadline, workers,
                      announcer.get());
    cycles.handedOver(std::chrono::steady_clock::now());
  };

  if (fs.boolValue("dry-run-once")) {
    cycle(nullptr);
    pub->ClearStaleDiscovery();
    // One pass of everything, Vector's start included: the cycle did not
    // wait for it, the shutdown does (an interrupt ends the wait).
    shipper->waitStarted(*signalCtx);
  } else {
    Workers workers;
    bool trimmed = false;
    watchdog.start();
    runLoop(signalCtx, cfg.Interval(), [&] {
      cycle(&workers);
      // The first cycle allocates what later ones reuse (the first scans,
      // the connection's buffers); what it freed goes back to the system.
      if (!trimmed) {
        trimmed = true;
        platform::releaseFreeMemory();
      }
      selfReport.check();
      pub->ClearStaleDiscovery();
    });
  }

  // Shutdown: the ticker ended with the loop; then the signal watch, the log
  // shipper, and last the publisher (a clean disconnect drops the will).
  watchdog.stop();
  if (watch) watch->release();
  shipper->Stop();
  pub->Close();
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  try {
    return runAgent(argc, argv);
  } catch (const std::exception& e) {
    log::fatal(std::string("fatal: ") + e.what());
  }
}

}  // namespace kavro::agent
