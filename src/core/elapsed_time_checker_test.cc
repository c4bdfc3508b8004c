#include "core/elapsed_time_checker.h"

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "testing/runtime/fake_clock.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(ElapsedTimeChecker, MeasuresDriftBothWaysAgainstTheFirstObservation) {
  test::FakeClock clock;
  ElapsedTimeChecker checker(clock, 15s);
  checker.SetOrCheckTimestamps(100s);
  clock.Advance(5s);
  checker.SetOrCheckTimestamps(120s);
  EXPECT_THROW(checker.SetOrCheckTimestamps(120s + 1ns), ElapsedTimeException);
  checker.SetOrCheckTimestamps(90s);
  EXPECT_THROW(checker.SetOrCheckTimestamps(90s - 1ns), ElapsedTimeException);

  checker.Reset();
  checker.SetOrCheckTimestamps(nanoseconds::max());
  EXPECT_THROW(checker.SetOrCheckTimestamps(nanoseconds::min()), ElapsedTimeException);
}

}  // namespace
}  // namespace orvane
