#include "agent/workers.h"

#include <algorithm>

namespace kavro::agent {

Workers::~Workers() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  start_.notify_all();
  for (auto& t : threads_) t.join();
}

void Workers::runAll(std::vector<std::function<void()>>& tasks) {
  if (tasks.empty()) return;
  std::unique_lock lk(mu_);
  const size_t want = std::min(tasks.size() - 1, maxThreads_);
  while (threads_.size() < want) threads_.emplace_back([this] { loop(); });
  batch_ = &tasks;
  next_ = 0;
  remaining_ = tasks.size();
  ++generation_;
  start_.notify_all();
  drain(lk);
  done_.wait(lk, [&] { return remaining_ == 0; });
  batch_ = nullptr;
}

void Workers::drain(std::unique_lock<std::mutex>& lk) {
  while (batch_ != nullptr && next_ < batch_->size()) {
    std::function<void()>& task = (*batch_)[next_++];
    lk.unlock();
    task();
    lk.lock();
    if (--remaining_ == 0) done_.notify_one();
  }
}

void Workers::loop() {
  unsigned long seen = 0;
  std::unique_lock lk(mu_);
  for (;;) {
    start_.wait(lk, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    drain(lk);
  }
}

}  // namespace kavro::agent
