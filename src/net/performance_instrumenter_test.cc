/*
 * Checks the in-memory counters through the text and statistics they return, with sums small
 * enough to redo by hand. Each test builds its own counters, and its calls build on one another.
 * An expected total includes what earlier lines recorded, so adding or moving a call shifts the
 * figures below it.
 */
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
  // 120 + 80 from this meeting's two lpl_ keys; the 5 posted for the other meeting stays out.
  EXPECT_THAT(counts.BulletinBoardPost(meeting, "lpl_2", 80, true),
              EndsWith("lpl_, size: 80, total: 200"));
  EXPECT_THAT(counts.BulletinBoardPost(meeting, "xyz", 1, true), HasSubstr("tag: pkp_,"));
  // The board names the types of posts: those that no meeting posts are counted together.
  EXPECT_THAT(counts.BulletinBoardPost(meeting, "ist", 1, false), HasSubstr("tag: ist,"));
  // The same tag was counted as pkp_ above: the last argument picks which grouping applies.
  EXPECT_THAT(counts.BulletinBoardPost(meeting, "xyz", 1, false), HasSubstr("tag: other,"));
  EXPECT_THAT(counts.BulletinBoardPost(meeting, std::string(1024, 'x'), 2, false),
              EndsWith("tag: other, size: 2, total: 3"));

  // The key counts with its value: 2 + 10 = 12. Adding it again replaces the size, 2 + 4 = 6, and
  // removing it from a meeting that never held it changes nothing.
  EXPECT_THAT(counts.MeetingValueAdded(meeting, "hb", 10), HasSubstr("::12 bytes"));
  EXPECT_THAT(counts.MeetingValueAdded(meeting, "hb", 4), HasSubstr("::6 bytes"));
  EXPECT_THAT(counts.MeetingValueRemoved(other, "hb"), HasSubstr("::6 bytes"));
  EXPECT_THAT(counts.MeetingValueRemoved(meeting, "hb"), HasSubstr("::0 bytes"));
}

// A meeting that has ended leaves nothing behind.
TEST(MeetingInstrumenterTest, ForgetsAMeetingWhenItEnds) {
  MeetingInstrumenter counts;
  const MeetingDesc meeting{"a"}, other{"b"};
  counts.BulletinBoardPost(meeting, "ist", 100, false);
  counts.BulletinBoardPost(other, "ist", 7, false);
  counts.MeetingValueAdded(meeting, "hb", 10);
  // 2 + 10 for hb and 5 + 3 for lpl_1, as the byte count spans both meetings.
  EXPECT_THAT(counts.MeetingValueAdded(other, "lpl_1", 3), HasSubstr("::20 bytes"));

  counts.MeetingEnded(meeting);
  // The 12 bytes went when the meeting ended, and must not be subtracted a second time.
  EXPECT_THAT(counts.MeetingValueRemoved(meeting, "hb"), HasSubstr("::8 bytes"));
  EXPECT_THAT(counts.BulletinBoardPost(meeting, "ist", 1, false), EndsWith("total: 1"));
  EXPECT_THAT(counts.BulletinBoardPost(other, "ist", 1, false), EndsWith("total: 8"));
}

TEST(NetInstrumenterTest, KeepsDirectionsApart) {
  NetInstrumenter counts;
  counts.AddEvent("tag", 120, true, 5ms);
  counts.AddEvent("tag", 81, true, 8ms);
  const auto uploads = counts.GetInstrumentationStat("tag", true);
  // Averages are whole numbers, rounded down: 201 / 2 gives 100, and 13 / 2 gives 6 below.
  EXPECT_EQ(uploads.sizes, (RunningStat<uint64_t>{2, 81, 120, 100, 201}));
  EXPECT_EQ(uploads.durations_ms, (RunningStat<int64_t>{2, 5, 8, 6, 13}));
  EXPECT_EQ(counts.GetInstrumentationStat("tag", false).sizes.count, 0u);
}

TEST(ChainLoaderInstrumenterTest, AnEmptyIntervalKeepsTheMinimumAndRatesStayInRange) {
  ChainLoaderInstrumenter counts;
  for (const auto duration : {5ms, 8ms, 6ms, 9ms})
    counts.UserLoaderCalled("u", duration == 5ms, duration);
  counts.UserCacheMiss();
  // Five disk misses outnumber the four loads, which would push a plain 1 - 5/4 below zero; the
  // total expects 0.
  for (int i = 0; i < 5; ++i) counts.UserDiskCacheMiss();
  counts.EndInterval();
  // Closes an interval without loads, whose zero minimum must not replace the 5 in the total.
  counts.EndInterval();

  EXPECT_THAT(counts.GetUserLoaderStatTotal().printf(), EndsWith("::4,1,1,0.75,0,5,9,7,28\n"));
  EXPECT_THAT(counts.GetUserLoaderStatInterval().printf(), EndsWith("::0,0,0,0,0,0,0,0,0\n"));
}

// The key server decides how many users are loaded; the set that tells them apart stays bounded.
TEST(ChainLoaderInstrumenterTest, TellsApartABoundedNumberOfUsers) {
  constexpr size_t kLimit = ChainLoaderStat::kMaxUniqueUsers;
  ChainLoaderInstrumenter counts;
  for (size_t i = 0; i < kLimit + 10; ++i) counts.UserLoaderCalled(std::to_string(i), false, 1ms);
  counts.EndInterval();
  // These names are new, so the second interval brings ten more users to a set that is already
  // full; their loads still count.
  for (size_t i = kLimit; i < kLimit + 10; ++i) {
    counts.UserLoaderCalled("late" + std::to_string(i), false, 1ms);
  }
  counts.EndInterval();
  const ChainLoaderStat total = counts.GetUserLoaderStatTotal();
  EXPECT_EQ(total.total_loads, kLimit + 20);
  EXPECT_EQ(total.TotalUnique(), kLimit);
}

}  // namespace
}  // namespace orvane
