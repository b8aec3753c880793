// Cancellation plus deadline, shaped after Go's context package:
// a tree of contexts where cancelling a parent cancels every child.
// Deadlines are evaluated lazily; no timer thread is involved.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.h"

namespace kavro {

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A root that is never cancelled.
  static std::shared_ptr<Context> background();
  static std::shared_ptr<Context> withCancel(const std::shared_ptr<Context>& parent);
  static std::shared_ptr<Context> withTimeout(const std::shared_ptr<Context>& parent,
                                              Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and all of its descendants. Idempotent.
  void cancel();

  // nullopt while live; "context canceled" or "context deadline exceeded" after.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }

  // Blocks until the context is done or `until` is reached, whichever is
  // first. Returns true when the context is done.
  bool waitUntil(Clock::time_point until) const;
  bool waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }

  std::optional<Clock::time_point> deadline() const { return deadline_; }

 private:
  Context() = default;
  void cancelWith(const char* reason);
  void detachChild(const Context* child);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  const char* reason_ = nullptr;  // set once cancelled
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<Context> parent_;
  std::vector<Context*> children_;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace kavro
