// The busy-share rule and its order of tests, and the baseline's swap.
#include "host/cpu_busy.h"

#include <gtest/gtest.h>

namespace kavro::host {
namespace {

TEST(BusyShare, OrderOfTests) {
  struct Case {
    const char* what;
    CpuSample prev, cur;
    double want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"share of the elapsed total", {100, 40}, {200, 65}, 25},
           {"no time passed", {100, 40}, {100, 40}, 0},
           {"busy fell back", {100, 40}, {200, 30}, 0},
           {"busy grew without total", {100, 40}, {100, 50}, 100},
           {"total fell back while busy grew", {100, 40}, {90, 50}, 100},
           {"idle ran backwards: above 100 is clamped", {100, 40}, {110, 60}, 100},
       }) {
    EXPECT_DOUBLE_EQ(busyShare(c.prev, c.cur), c.want) << c.what;
  }
}

TEST(CpuBaseline, FirstSwapFailsAndStoresTheSample) {
  CpuBaseline b;
  auto first = b.swap({100, 10});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "error getting times for cpu percent. lastTimes was nil");
  auto second = b.swap({200, 60});
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ(*second, 50);
  auto third = b.swap({200, 60});  // compared with the second, not the first
  ASSERT_TRUE(third);
  EXPECT_DOUBLE_EQ(*third, 0);
}

}  // namespace
}  // namespace kavro::host
