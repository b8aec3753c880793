// The agent's watchdog: one thread that checks, every few seconds, that the
// cycle loop and the MQTT worker make progress (agent/progress.h), and tells
// the service manager what it finds.
//  - systemd (platform/service_notify.h): READY=1 at start(), STATUS= when
//    the state line changes, WATCHDOG=1 at half of WATCHDOG_USEC while both
//    make progress, STOPPING=1 at stop(). When progress stops, one log line,
//    and the pings stop, so systemd restarts the agent. A broker that is away
//    or frozen is no lack of progress: the loop keeps starting cycles and the
//    worker keeps turning while it waits.
//  - the Windows service: `onStuck` is called once with the reason; it
//    reports the service stopped with a failure and ends the process.
// Without a notify socket and without `onStuck` there is nothing to tell
// anyone, and no thread is started.
//
// Thread-safety: start() and stop() from the main task; the publisher's
// health() and the cycle clock are read from the watchdog's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "agent/progress.h"
#include "platform/service_notify.h"
#include "publish/publisher.h"

namespace kavro::agent {

struct WatchdogOptions {
  std::chrono::seconds interval{10};
  platform::notify::Target target;
  std::string broker;  // shown in the STATUS line (displayBroker)
  bool dryRun = false;
  bool store = false;
  // Whether the log shipper is still being provisioned; null: never.
  std::function<bool()> provisioning;
  // Called once, from the watchdog's thread, when progress stops; may end
  // the process. Null: log, and stop feeding systemd's watchdog.
  std::function<void(const std::string& reason)> onStuck;
  // How often the state is looked at (at most; pings keep their own pace).
  std::chrono::milliseconds tick{5000};
};

class Watchdog {
 public:
  Watchdog(WatchdogOptions opts, const publish::MetricPublisher& pub, const CycleClock& cycles);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Start-up is done: READY=1 and the first STATUS=, then the thread.
  void start();
  // STOPPING=1 and the thread ends. Safe to call twice.
  void stop();

 private:
  void run();
  void notify(std::string_view message);
  std::string currentStatus(SteadyClock::time_point now);

  const WatchdogOptions opts_;
  const publish::MetricPublisher& pub_;
  const CycleClock& cycles_;
  SteadyClock::time_point loopStart_{};
  std::string lastStatus_;
  bool everConnected_ = false;
  bool wasConnected_ = false;
  SteadyClock::time_point lostAt_{};
  bool notifyFailed_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kavro::agent
