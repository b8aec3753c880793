// Entry points of the log shipper used by main().
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"

namespace kavro::logship {

class Shipper {
 public:
  virtual ~Shipper() = default;
  // Does nothing when enable_logging is empty.
  virtual Status Start(Context& ctx) = 0;
  // Always succeeds; stops the child if one was started.
  virtual void Stop() = 0;
};

// NewManager.
std::unique_ptr<Shipper> newShipper(const config::Config& cfg);

// The generated Vector document in its display form (key masked).
Result<std::string> displayConfig(const config::Config& cfg);

}  // namespace kavro::logship
