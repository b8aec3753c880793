#include "agent/workers.h"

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
  while (threads_.size() < tasks.size()) {
    size_t index = threads_.size();
    threads_.emplace_back([this, index] { loop(index); });
  }
  batch_ = &tasks;
  remaining_ = tasks.size();
  ++generation_;
  start_.notify_all();
  done_.wait(lk, [&] { return remaining_ == 0; });
  batch_ = nullptr;
}

void Workers::loop(size_t index) {
  unsigned long seen = 0;
  std::unique_lock lk(mu_);
  for (;;) {
    start_.wait(lk, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    if (batch_ == nullptr || index >= batch_->size()) continue;  // not part of this batch
    std::function<void()>& task = (*batch_)[index];
    lk.unlock();
    task();
    lk.lock();
    if (--remaining_ == 0) done_.notify_one();
  }
}

}  // namespace kavro::agent
