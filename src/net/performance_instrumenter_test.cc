#include "net/performance_instrumenter.h"

#include <gmock/gmock.h>

#include "orvane/participant.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;

TEST(MeetingInstrumenterTest, CountsByMeetingAndFamilyOfKeys) {
  MeetingInstrumenter counts;
  const MeetingDesc meeting{"a"}, other{"b"};
  counts.BulletinBoardPost(meeting, "lpl_1", 120, true);
  counts.BulletinBoardPost(other, "lpl_2", 5, true);
  EXPECT_THAT(counts.BulletinBoardPost(meeting, "lpl_2", 80, true),
              EndsWith("lpl_, size: 80, total: 200"));
  EXPECT_THAT(counts.BulletinBoardPost(meeting, "xyz", 1, true), HasSubstr("tag: pkp_,"));
  EXPECT_THAT(counts.BulletinBoardPost(meeting, "xyz", 1, false), HasSubstr("tag: xyz,"));

  EXPECT_THAT(counts.MeetingValueAdded(meeting, "hb", 10), HasSubstr("::12 bytes"));
  EXPECT_THAT(counts.MeetingValueAdded(meeting, "hb", 4), HasSubstr("::6 bytes"));
  EXPECT_THAT(counts.MeetingValueRemoved(other, "hb"), HasSubstr("::6 bytes"));
  EXPECT_THAT(counts.MeetingValueRemoved(meeting, "hb"), HasSubstr("::0 bytes"));
}

TEST(NetInstrumenterTest, KeepsDirectionsApart) {
  NetInstrumenter counts;
  counts.AddEvent("tag", 120, true, 5ms);
  counts.AddEvent("tag", 81, true, 8ms);
  const auto uploads = counts.GetInstrumentationStat("tag", true);
  EXPECT_EQ(uploads.sizes, (RunningStat<uint64_t>{2, 81, 120, 100, 201}));
  EXPECT_EQ(uploads.durations_ms, (RunningStat<int64_t>{2, 5, 8, 6, 13}));
  EXPECT_EQ(counts.GetInstrumentationStat("tag", false).sizes.count, 0u);
}

TEST(ChainLoaderInstrumenterTest, AnEmptyIntervalKeepsTheMinimumAndRatesStayInRange) {
  ChainLoaderInstrumenter counts;
  for (const auto duration : {5ms, 8ms, 6ms, 9ms})
    counts.UserLoaderCalled("u", duration == 5ms, duration);
  counts.UserCacheMiss();
  for (int i = 0; i < 5; ++i) counts.UserDiskCacheMiss();
  counts.EndInterval();
  counts.EndInterval();

  EXPECT_THAT(counts.GetUserLoaderStatTotal().printf(), EndsWith("::4,1,1,0.75,0,5,9,7,28\n"));
  EXPECT_THAT(counts.GetUserLoaderStatInterval().printf(), EndsWith("::0,0,0,0,0,0,0,0,0\n"));
}

}  // namespace
}  // namespace orvane
