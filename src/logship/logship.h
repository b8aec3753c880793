// Entry points of the log shipper used by main().
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"

namespace kavro::logship {

// Thread-safety: Start, waitStarted and Stop are called from the agent's
// main task; provisioning() from any thread.
class Shipper {
 public:
  virtual ~Shipper() = default;
  // Does nothing when enable_logging is empty. Otherwise returns at once:
  // provisioning (the download of a release when no executable is there),
  // the configuration file and the start of Vector go on beside the caller,
  // which must not wait for an optional log shipper. A failure there is
  // logged as "logging manager failed to start: <error>"; cancelling `ctx`
  // abandons provisioning without a word. Fails only when called twice.
  virtual Status Start(Context& ctx) = 0;
  // Returns once provisioning has ended (Vector started, or given up), or
  // once `until` is done.
  virtual void waitStarted(const Context& until) = 0;
  // True from Start until provisioning has ended.
  virtual bool provisioning() const = 0;
  // Always succeeds. Abandons provisioning still under way (a download is
  // cancelled and waited for), then stops the child if one was started.
  virtual void Stop() = 0;
};

// NewManager.
std::unique_ptr<Shipper> newShipper(const config::Config& cfg);

// The generated Vector document in its display form (key masked).
Result<std::string> displayConfig(const config::Config& cfg);

}  // namespace kavro::logship
