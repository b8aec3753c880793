// Interrupt and terminate requests as cancellation of a context.
//
// POSIX: SIGINT and SIGTERM. Windows: Ctrl+C / Ctrl+Break (interrupt) and
// console close, log-off, shut-down (terminate). Outside the watch's life the
// OS default handling applies.
#pragma once

#include <memory>

#include "core/context.h"

namespace kavro::platform {

class SignalWatch {
 public:
  // Starts intercepting; the first request cancels `ctx`.
  explicit SignalWatch(ContextPtr ctx);
  // Releases the watch and restores the default handling.
  ~SignalWatch();
  void release();

  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::platform
