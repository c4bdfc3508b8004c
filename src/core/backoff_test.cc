/*
 * Pins the delays Backoff gives for growth, ceiling, rounding and a bad rate.
 */
#include "core/backoff.h"

#include <gmock/gmock.h>

#include "testing/runtime/errors.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, GrowsToTheCeilingAndStaysThere) {
  const Backoff backoff = Backoff::Exponential(100ms, 2, 2000ms);
  for (const auto& [attempt, delay] :
       {std::pair{0, 100}, {1, 200}, {4, 1600}, {5, 2000}, {64, 2000}, {100000, 2000}}) {
    EXPECT_EQ(backoff.Calculate(attempt).count(), delay) << attempt;
  }
  // 3 * 1.5 is 4.5, and llround takes halves away from zero.
  EXPECT_EQ(Backoff(3ms, 1.5, 1s).Calculate(1), 5ms);
  // 2^1000 overflows a float to infinity, and infinity times zero is NaN, so Calculate returns
  // before multiplying.
  EXPECT_EQ(Backoff(0ms, 2, 1s).Calculate(1000), 0ms);
  EXPECT_EQ(Backoff(70ms).Calculate(9), 70ms);
  EXPECT_THAT([] { Backoff(1ms, 2.5, 1s).Calculate(0); },
              test::ThrowsError(1, "invalid exp rate in Backoff"));
}

}  // namespace
}  // namespace orvane
