#include "log/throttle.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vexa::runlog {
namespace {

using namespace std::chrono_literals;

TEST(Throttle, WritesABurstPerWindowAndCountsTheRestIntoTheNextWritten) {
  Throttle throttle(3, 60s);
  const Throttle::Clock::time_point t0{};
  std::uint64_t held = 99;
  // The first burst goes through with nothing held back.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(throttle.Admit(held, t0 + std::chrono::seconds(i)));
    EXPECT_EQ(held, 0u);
  }
  // The rest of the window is counted, not written.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(throttle.Admit(held, t0 + 30s));
  // The next window writes again, the first record with the count.
  ASSERT_TRUE(throttle.Admit(held, t0 + 60s));
  EXPECT_EQ(held, 1000u);
  ASSERT_TRUE(throttle.Admit(held, t0 + 61s));
  EXPECT_EQ(held, 0u);
}

}  // namespace
}  // namespace vexa::runlog
