// A small fixed set of long-lived threads that, with the caller, run one
// batch of tasks at a time. The collection cycle hands every provider over
// each interval; keeping the threads saves creating and destroying them (and
// their malloc arenas) every cycle. Most providers read a few /proc files in
// well under a millisecond, so a thread each would buy nothing but stacks:
// the tasks are taken in turn by whichever runner is free, and one slow
// provider (a sensor server that answers late) holds one runner while the
// others finish the rest.
//
// Thread-safety: runAll() is called from one thread at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kavro::agent {

class Workers {
 public:
  // Three threads and the caller: four runners, enough that a few slow
  // providers at once do not queue the quick ones behind them.
  static constexpr size_t kDefaultThreads = 3;

  explicit Workers(size_t maxThreads = kDefaultThreads) : maxThreads_(maxThreads) {}
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs every task once, on the pool's threads and the calling one, and
  // returns when all have finished. Starts threads as needed, up to the
  // bound: never more than the batch has tasks besides the caller's first.
  void runAll(std::vector<std::function<void()>>& tasks);

 private:
  void loop();
  // Takes and runs tasks of the current batch until none is left to take.
  void drain(std::unique_lock<std::mutex>& lk);

  const size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable start_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  std::vector<std::function<void()>>* batch_ = nullptr;
  size_t next_ = 0;
  unsigned long generation_ = 0;
  size_t remaining_ = 0;
  bool stopping_ = false;
};

}  // namespace kavro::agent
