/*
 * Pins the text of durations and local times, including zero, negative and mixed amounts.
 */
#include "core/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(TimeFormat, DurationsUseTheLargestUnitThatFits) {
  EXPECT_EQ(fmtDuration(3'600'000'000'000ns), "1 h");
  EXPECT_EQ(fmtDuration(90s), "90 s");
  EXPECT_EQ(fmtDuration(-60s), "-60 s");
  EXPECT_EQ(fmtDuration(48h), "48 h");
  EXPECT_EQ(fmtDurationSplit(3723s), "1 h 2 min 3 s");
  // Units with nothing left over are skipped: there is no "0 s" in between.
  EXPECT_EQ(fmtDurationSplit(60'500ms), "1 min 500 ms");
  EXPECT_EQ(fmtDurationSplit(0us), "0 us");
}

TEST(TimeFormat, TimesAreLocal) {
  // NOLINTBEGIN(concurrency-mt-unsafe): set before the code under test reads it
  setenv("TZ", "TEST-2", 1);
  // POSIX counts offsets westward, so TEST-2 is two hours ahead of UTC. Without tzset, localtime_r
  // need not notice the change.
  tzset();
  // NOLINTEND(concurrency-mt-unsafe)
  constexpr int64_t kNanos = 1'709'813'109'042'999'999;
  EXPECT_EQ(fmtTime(kNanos), "24-03-07 14:05:09");
  EXPECT_EQ(fmtTimeMs(kNanos), "14:05:09.042");
}

}  // namespace
}  // namespace orvane
