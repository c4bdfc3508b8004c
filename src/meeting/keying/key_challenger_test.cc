/*
 * Lets two peers share a venue, where bob publishes his challenges and alice reads them as a
 * leader would. The fixture posts bob's first challenge, and the tests then move his time forward
 * and ask him which challenges he still accepts.
 */
#include "meeting/keying/key_challenger.h"

#include <gmock/gmock.h>

#include "testing/keying/peer.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

class KeyChallengerTest : public ::testing::Test {
 protected:
  KeyChallengerTest() { bob_.challenger.PostInitial(bob_.Ctx()); }

  // As the leader reads it.
  Bytes Published() {
    return alice_.challenger.GetMeetingChallenges(alice_.Ctx(), bob_.me).at(bob_.me.ToMapKey());
  }
  bool Accepts(ByteView challenge) {
    const auto check = [&] { bob_.challenger.IsChallengeAccepted(bob_.Ctx(), challenge); };
    return !invokeWithErrorCapture("", check).IsError();
  }

  Venue venue_;
  Peer alice_{venue_, "alice"}, bob_{venue_, "bob"};
};

TEST_F(KeyChallengerTest, AcceptsOnlyItsOwnWholeChallenge) {
  const Bytes challenge = Published();
  // A repeated call must leave the published challenge as it is, which the raw value below shows.
  bob_.challenger.PostInitial(bob_.Ctx());
  EXPECT_EQ(venue_.RawValue("lpl_mkc_626f62_42"), Concat({"\1", challenge}));
  ASSERT_EQ(challenge.size(), 16u);
  EXPECT_TRUE(Accepts(challenge));

  alice_.challenger.PostInitial(alice_.Ctx());
  const MeetingParticipant silent{{ToBytes("carol")}, 1, "laptop", {}};
  const auto all = alice_.challenger.GetMeetingChallenges(
      alice_.Ctx(), {{alice_.me, "pkp", {}}, {silent, "pkp", {}}, {bob_.me, "pkp", {}}});
  EXPECT_EQ(all.at(bob_.me.ToMapKey()), challenge);
  EXPECT_FALSE(Accepts(all.at(alice_.me.ToMapKey())));
  EXPECT_FALSE(Accepts(all.at(silent.ToMapKey())));
  EXPECT_THAT(
      [&] {
        bob_.challenger.IsChallengeAccepted(bob_.Ctx(), {challenge.data(), 15});
      },
      ThrowsError(ErrorCode::kGeneric, ExtCode::kChallengeRejected));
  // One event for each of the three refusals above: alice's challenge, the empty one and the
  // shortened one.
  EXPECT_TRUE(venue_.server.WaitForCalls("event", 3));
}

TEST_F(KeyChallengerTest, RenewsLessOftenInALargerMeetingAndRemembersTwo) {
  const Bytes first = Published();
  bob_.Advance(103s);
  EXPECT_EQ(Published(), first);
  bob_.Advance(61s);
  const Bytes second = Published();
  EXPECT_NE(second, first);

  // Thirty participants stretch the life to 100 + 900 / 3 = 400 seconds plus jitter, so the first
  // challenge is still the older of the two kept after 400 seconds.
  bob_.participant_count = 30;
  bob_.Advance(400s);
  EXPECT_TRUE(Accepts(first));
  bob_.Advance(61s);
  EXPECT_FALSE(Accepts(first));
  EXPECT_TRUE(Accepts(second));
  EXPECT_TRUE(Accepts(Published()));
}

TEST_F(KeyChallengerTest, AChallengeRunsOutEvenIfItsSuccessorsCannotBeWritten) {
  // Writes fail from here on, so alice keeps reading the first challenge. One failed renewal makes
  // it the older of the two kept, and a second pushes it out.
  bob_.setter.Shutdown();
  bob_.Advance(164s);
  EXPECT_TRUE(Accepts(Published()));
  bob_.Advance(164s);
  EXPECT_FALSE(Accepts(Published()));
}

}  // namespace
}  // namespace orvane::test
