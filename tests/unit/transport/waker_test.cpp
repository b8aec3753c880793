#include <gtest/gtest.h>

#include <thread>

#include "mqtt/transport.h"

namespace kavro::mqtt {
namespace {

using namespace std::chrono_literals;

// A wake from another thread ends a long poll; drained, the waker is quiet.
TEST(Waker, WakesThePollFromAnotherThread) {
  Waker waker;
  ASSERT_TRUE(waker.ok());
  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    waker.wake();
    waker.wake();
  });
  const Readiness r = pollOnce(waker, kNoSocket, {}, SteadyClock::now() + 30s);
  other.join();
  EXPECT_TRUE(r.woken);
  waker.drain();
  EXPECT_FALSE(pollOnce(waker, kNoSocket, {}, SteadyClock::now()).woken);
  waker.wake();
  EXPECT_TRUE(pollOnce(waker, kNoSocket, {}, SteadyClock::now()).woken);
}

}  // namespace
}  // namespace kavro::mqtt
