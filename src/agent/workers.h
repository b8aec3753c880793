// A fixed set of long-lived threads that run one batch of tasks at a time,
// all at once, one task per thread. The collection cycle starts every
// provider concurrently each interval; keeping the threads saves creating
// and destroying them (and their malloc arenas) every cycle.
//
// Thread-safety: runAll() is called from one thread at a time.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kavro::agent {

class Workers {
 public:
  Workers() = default;
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs every task on a thread of its own, all at the same time, and
  // returns when all have finished. Grows the pool when there are more tasks
  // than threads.
  void runAll(std::vector<std::function<void()>>& tasks);

 private:
  void loop(size_t index);

  std::mutex mu_;
  std::condition_variable start_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  std::vector<std::function<void()>>* batch_ = nullptr;
  unsigned long generation_ = 0;
  size_t remaining_ = 0;
  bool stopping_ = false;
};

}  // namespace kavro::agent
