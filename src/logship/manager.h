// The log-shipper manager: provisions Vector, writes its configuration,
// runs it as a child process, reports its exit and stops it on shutdown.
//
// Start is called once from the main thread and Stop once at shutdown.
// Provisioning runs on a thread of the manager (the provisioner), so that a
// download of up to the transfer's time limit never holds up the agent's
// start; Stop cancels it and waits for it before it looks at the child. The
// provisioner and Stop hold `mu` while they touch the child, and the
// provisioner starts no child once Stop has begun. The exit monitor only
// waits on the child and logs. Destroying a manager whose child still runs
// ends the child without ceremony (Stop is the orderly way).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "logship/logship.h"
#include "logship/release.h"
#include "platform/child_process.h"

namespace kavro::logship {

// How long Stop waits for Vector after the interrupt before killing it.
inline constexpr std::chrono::seconds kGracePeriod{5};

class Manager : public Shipper {
 public:
  // `release` and `download` let tests point the provisioning at their own
  // server; production uses the pinned release and the system trust store.
  explicit Manager(config::Config cfg, Release release = pinnedRelease(),
                   DownloadOptions download = {});
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Status Start(Context& ctx) override;
  void waitStarted(const Context& until) override;
  bool provisioning() const override;
  void Stop() override;

  // The document for Vector, with the real key.
  Result<std::string> GenerateConfig() const;

 private:
  // The child as built by Start: program, arguments and, once started, the
  // running process (shared with the exit monitor).
  struct Command {
    std::string program;
    std::vector<std::string> args;
    std::shared_ptr<platform::ChildProcess> process;
  };

  // Everything Start used to do before it returned: the executable, the
  // document, the directories and the child. Runs on the provisioner.
  Status provision(const Context& ctx);
  // Cancels provisioning and waits for the provisioner. Main thread only.
  void abandonProvisioning();
  Result<std::string> ensureVectorBin(const Context& ctx);
  Status downloadVector(const std::string& dataDir, const Context& ctx);
  void prepareCommand(Command& c);
  Status killProcess();
  std::string dataDir() const;

  const config::Config cfg;
  std::optional<Command> cmd;
  std::mutex mu;

  bool started_ = false;   // guarded by mu
  bool stopping_ = false;  // guarded by mu: no child is started after it is set

  const Release release_;
  const DownloadOptions download_;
  ContextPtr provisionCtx_;  // set by Start, before the provisioner exists
  std::thread provisioner_;
  mutable std::mutex provisionMu_;
  std::condition_variable provisioned_;
  bool provisioning_ = false;  // guarded by provisionMu_
  std::thread monitor_;
};

}  // namespace kavro::logship
