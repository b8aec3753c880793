#include "core/context.h"

#include <algorithm>

namespace kavro {

namespace {
constexpr const char* kCanceled = "context canceled";
constexpr const char* kDeadline = "context deadline exceeded";
}  // namespace

std::shared_ptr<Context> Context::background() { return std::shared_ptr<Context>(new Context()); }

std::shared_ptr<Context> Context::withCancel(const std::shared_ptr<Context>& parent) {
  std::shared_ptr<Context> child(new Context());
  child->parent_ = parent;
  if (parent) {
    std::lock_guard lk(parent->mu_);
    child->deadline_ = parent->deadline_;
    if (parent->reason_ != nullptr) {
      child->reason_ = parent->reason_;
    } else {
      parent->children_.push_back(child.get());
    }
  }
  return child;
}

std::shared_ptr<Context> Context::withTimeout(const std::shared_ptr<Context>& parent,
                                              Clock::duration timeout) {
  auto child = withCancel(parent);
  auto d = Clock::now() + timeout;
  if (!child->deadline_ || d < *child->deadline_) child->deadline_ = d;
  return child;
}

Context::~Context() {
  if (parent_) parent_->detachChild(this);
}

void Context::detachChild(const Context* child) {
  std::lock_guard lk(mu_);
  std::erase(children_, child);
}

void Context::cancel() { cancelWith(kCanceled); }

void Context::cancelWith(const char* reason) {
  std::lock_guard lk(mu_);
  if (reason_ != nullptr) return;
  reason_ = reason;
  // Cancel children while holding our lock: a child being destroyed
  // concurrently blocks in detachChild() until we are done with it, so
  // every pointer in the list stays valid. Lock order is parent -> child.
  for (Context* k : children_) k->cancelWith(reason);
  children_.clear();
  cv_.notify_all();
}

std::optional<Error> Context::err() const {
  std::lock_guard lk(mu_);
  if (reason_ != nullptr) return Error(reason_);
  if (deadline_ && Clock::now() >= *deadline_) return Error(kDeadline);
  return std::nullopt;
}

bool Context::waitUntil(Clock::time_point until) const {
  std::unique_lock lk(mu_);
  auto limit = until;
  if (deadline_ && *deadline_ < limit) limit = *deadline_;
  cv_.wait_until(lk, limit, [&] { return reason_ != nullptr; });
  if (reason_ != nullptr) return true;
  return deadline_ && Clock::now() >= *deadline_;
}

}  // namespace kavro
