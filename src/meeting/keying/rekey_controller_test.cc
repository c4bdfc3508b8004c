/*
 * Drives a RekeyController with a clock that the tests move, and with the fixture as both rekeyer
 * and roster rule. A pass of the controller lands in Rekey, which makes the next generation
 * through the key manager and writes it to rekeys_. Joins and leaves go in through the manager,
 * and RekeysAfter tells how many rekeys there have been in all.
 */
#include "meeting/keying/rekey_controller.h"

#include <gmock/gmock.h>

#include "meeting/keying/meeting_key_manager.h"
#include "meeting/keying/secret_key_seeds.h"
#include "testing/keying/peer.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

// Plays the leader's meeting, through the key manager.
class RekeyControllerTest : public ::testing::Test, public IRekeyer, public IRosterRule {
 protected:
  RekeyControllerTest() { controller_->Setup(ctx_); }
  // The worker has to stop before the members that a rekey uses are destroyed. One test stops it
  // by itself, hence the check.
  ~RekeyControllerTest() override {
    if (!alice_.worker->IsStopped()) alice_.worker->Stop();
  }

  void Rekey(const ContextPtr& ctx) override {
    // The hook is taken out before it is called, so it acts on one rekey even if it throws.
    if (before_rekey_) std::exchange(before_rekey_, nullptr)(ctx);
    rekeys_.Add(manager_.GetNextFullRekeySKS(ctx, 0)->Generation());
  }
  bool ShouldRekeyOnRosterChange() override { return rotation_broadcast_; }

  size_t RekeysAfter(std::chrono::nanoseconds duration) {
    alice_.Advance(duration);
    return rekeys_.Entries().size();
  }

  Venue venue_;
  Peer alice_{venue_, "alice"};
  const ContextPtr ctx_ = alice_.Ctx();
  SecretKeySeeds seeds_{&alice_.client.gctx, &alice_, venue_.desc, alice_.me};
  const std::shared_ptr<RekeyController> controller_ = std::make_shared<RekeyController>(
      ctx_, &alice_.client.gctx, &alice_.timers, venue_.desc, this, this);
  MeetingKeyManager manager_{&alice_.client.gctx, venue_.desc,    alice_.me,
                             controller_.get(),   &alice_.setter, &seeds_};
  bool rotation_broadcast_ = false;
  ContextFunction before_rekey_;
  Journal<uint32_t> rekeys_;
};

TEST_F(RekeyControllerTest, RekeysFiveMinutesAfterTheLastTimeAndAnnouncesTheGeneration) {
  EXPECT_EQ(RekeysAfter(299s), 0u);
  EXPECT_EQ(RekeysAfter(1s), 1u);
  EXPECT_EQ(RekeysAfter(100s), 1u);
  controller_->ForceRekey(ctx_);
  // The forced pass at 400 s starts a new period, so the next is due at 700 s and not at 600 s.
  EXPECT_EQ(RekeysAfter(0s), 2u);
  EXPECT_EQ(RekeysAfter(299s), 2u);
  EXPECT_EQ(RekeysAfter(1s), 3u);
  EXPECT_EQ(venue_.RawValue("mkg"), (Bytes{1, 8, 3}));
}

TEST_F(RekeyControllerTest, ANewcomerSharesOnlyAGenerationThatIsNewAndNotYetBroadcast) {
  EXPECT_FALSE(manager_.GetSKSForNewParticipant(ctx_));
  EXPECT_EQ(RekeysAfter(0s), 1u);

  EXPECT_EQ(RekeysAfter(9s), 1u);
  const auto shared = manager_.GetSKSForNewParticipant(ctx_);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->Seed(), seeds_.Get(1).Seed());

  // Ten seconds after the rekey the timeout is over, the bound included, so the join makes
  // generation 2 instead.
  EXPECT_EQ(RekeysAfter(1s), 1u);
  EXPECT_FALSE(manager_.GetSKSForNewParticipant(ctx_));
  EXPECT_EQ(RekeysAfter(0s), 2u);

  rotation_broadcast_ = true;
  EXPECT_FALSE(manager_.GetSKSForNewParticipant(ctx_));
  EXPECT_EQ(RekeysAfter(0s), 3u);
}

TEST_F(RekeyControllerTest, LeavesRekeyAtMostEveryTenSeconds) {
  manager_.OnParticipantLeft(ctx_);
  EXPECT_EQ(RekeysAfter(0s), 1u);
  for (int leaves = 0; leaves < 3; ++leaves) {
    manager_.OnParticipantLeft(ctx_);
    // Leaves at 0, 3 and 6 s all ask for 10 s; the loop ends at 9 s, and the one second below
    // brings the single rekey.
    EXPECT_EQ(RekeysAfter(3s), 1u);
  }
  EXPECT_EQ(RekeysAfter(1s), 2u);
  EXPECT_EQ(RekeysAfter(20s), 2u);
}

TEST_F(RekeyControllerTest, RetriesARekeyThatFails) {
  before_rekey_ = [](const ContextPtr&) { throw std::runtime_error("host is busy"); };
  controller_->ForceRekey(ctx_);
  // The retry waits out a pause on the steady clock, which the venue's clock does not move, so the
  // test waits in real time.
  rekeys_.Await(1);
  EXPECT_TRUE(alice_.client.app.HasLogged("failed to rekey (forcing another pass): host is busy"));
}

TEST_F(RekeyControllerTest, SurvivesTheClockSteppingBack) {
  // The timer hands over the periodic pass, and then the task that tells us so, while the worker
  // is held up.
  Event handed_over, stepped_back;
  alice_.worker->PushTask(ctx_, [&](const ContextPtr&) { stepped_back.Await(); });
  alice_.timers.ScheduleTask(
      ctx_, [&](const ContextPtr&) { handed_over.Set(); }, 300s, {}, alice_.client.pool.get());
  venue_.clock.Advance(300s);
  handed_over.Await();
  venue_.clock.SetUtc(venue_.clock.UTCnow() - 5s);
  stepped_back.Set();

  // The held pass now sees 295 s where 300 s is due. It declines and books 300 s again, without
  // which no rekey would follow.
  EXPECT_EQ(RekeysAfter(0s), 0u);
  EXPECT_EQ(RekeysAfter(5s), 1u);
  EXPECT_EQ(RekeysAfter(300s), 2u);
}

TEST_F(RekeyControllerTest, StoppingThePoolCancelsARekeyThatWaits) {
  Event started;
  bool canceled = false;
  before_rekey_ = [&](const ContextPtr& ctx) {
    started.Set();
    canceled = AwaitCancellation(ctx);
  };
  controller_->ForceRekey(ctx_);
  started.Await();
  alice_.worker->Stop();
  EXPECT_TRUE(canceled);
}

}  // namespace
}  // namespace orvane::test
