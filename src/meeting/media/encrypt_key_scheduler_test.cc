#include "meeting/media/encrypt_key_scheduler.h"

#include <gmock/gmock.h>

#include "core/exceptions.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/fake_clock.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class EncryptKeySchedulerTest : public ::testing::Test {
 protected:
  EncryptKeySchedulerTest() {
    scheduler_.Schedule(1, 0s);
    clock_.Advance(11s);
  }

  std::vector<uint32_t> Decryptable() {
    std::vector<uint32_t> accepted;
    for (uint32_t generation = 0; generation < 6; ++generation) {
      const auto check = [&] { scheduler_.CheckGenerationForDecrypt(generation); };
      if (!invokeWithErrorCapture("", check).IsError()) accepted.push_back(generation);
    }
    return accepted;
  }

  FakeClock clock_;
  EncryptKeyScheduler scheduler_{&clock_};
};

TEST_F(EncryptKeySchedulerTest, SwitchesAfterTheDelayAndClosesTheOldGenerationTenSecondsLater) {
  scheduler_.Schedule(2, 2s);
  clock_.Advance(2s - 1ns);
  EXPECT_THAT(scheduler_.GetGenerationsForPPKEncrypt(), ElementsAre(1, 2));
  EXPECT_THAT(Decryptable(), ElementsAre(1, 2));

  clock_.Advance(1ns);
  EXPECT_EQ(scheduler_.GetGenerationForEncrypt(), 2u);
  clock_.Advance(10s);
  EXPECT_THAT(Decryptable(), ElementsAre(1, 2));

  clock_.Advance(1ns);
  EXPECT_THAT(Decryptable(), ElementsAre(2));
  EXPECT_THAT([&] { scheduler_.CheckGenerationForDecrypt(1); },
              ThrowsError(ErrorCode::kTransient, ExtCode::kMeetingKeyTooOld,
                          "gen=0x00000001 is too old to be used for decryption: in_use_gen: "
                          "0x00000002"));
}

TEST_F(EncryptKeySchedulerTest, APendingGenerationIsReplacedUnlessItIsDue) {
  scheduler_.Schedule(2, 2s);
  clock_.Advance(1s);
  scheduler_.Schedule(3, 2s);
  clock_.Advance(1s);
  EXPECT_EQ(scheduler_.GetGenerationForEncrypt(), 1u);
  EXPECT_THAT(Decryptable(), ElementsAre(1, 2, 3));

  clock_.Advance(1s);
  scheduler_.Schedule(4, 2s);
  EXPECT_THAT(scheduler_.GetGenerationsForPPKEncrypt(), ElementsAre(3, 4));
  EXPECT_THAT(Decryptable(), ElementsAre(1, 3, 4));
}

// A pending generation whose delay has run out is the one in use, whether or not a call has
// asked since: a later one scheduled with no delay replaces it as it would replace any other, so
// that it still decrypts for its ten seconds, the packets of peers who switched on time with it.
TEST_F(EncryptKeySchedulerTest, ADueGenerationReplacedAtOnceStillDecryptsForItsTenSeconds) {
  scheduler_.Schedule(2, 2s);
  clock_.Advance(3s);
  scheduler_.Schedule(3, 0s);
  EXPECT_EQ(scheduler_.GetGenerationForEncrypt(), 3u);
  clock_.Advance(9s);
  EXPECT_THAT(Decryptable(), ElementsAre(1, 2, 3));
}

// A follower stops when it cannot get the newest seed. What it held before, perhaps a leaver's
// key, must not come back.
TEST_F(EncryptKeySchedulerTest, OnceStoppedNothingOlderEncryptsOrDecryptsAgain) {
  scheduler_.Schedule(2, 0s);
  clock_.Advance(11s);
  scheduler_.StopEncrypting();
  EXPECT_EQ(scheduler_.GetGenerationForEncrypt(), 0u);
  EXPECT_THAT(Decryptable(), ElementsAre(2));

  for (const uint32_t again : {1u, 2u}) {
    EXPECT_THAT([&] { scheduler_.Schedule(again, 0s); },
                ThrowsError(ErrorCode::kGeneric, ExtCode::kOlderGenerationScheduled,
                            "stopped_at_=00000002"));
  }
  EXPECT_EQ(scheduler_.GetGenerationForEncrypt(), 0u);

  scheduler_.Schedule(4, 2s);
  EXPECT_THAT(Decryptable(), ElementsAre(2, 3, 4));
  clock_.Advance(2s);
  EXPECT_EQ(scheduler_.GetGenerationForEncrypt(), 4u);
}

// The generation in use when encryption stops has its ten seconds, and not the ten seconds of
// whatever is scheduled after the stop.
TEST(EncryptKeySchedulerStopTest, AGenerationStoppedInUseStopsDecryptingAtItsOwnRetention) {
  for (const auto later : {1s, 5s, 9s}) {
    SCOPED_TRACE(later.count());
    FakeClock clock;
    EncryptKeyScheduler scheduler(&clock);
    std::vector<uint32_t> retired;
    scheduler.SetRetiredListener([&](uint32_t generation) { retired.push_back(generation); });
    scheduler.Schedule(5, 0s);
    clock.Advance(11s);
    scheduler.StopEncrypting();
    clock.Advance(later);
    scheduler.Schedule(6, 0s);
    clock.Advance(10s - later + 1ms);
    EXPECT_THROW(scheduler.CheckGenerationForPacketDecrypt(5), InternalError);
    EXPECT_THROW(scheduler.CheckGenerationForDecrypt(5), InternalError);
    EXPECT_THAT(scheduler.GetGenerationsForPPKEncrypt(), ElementsAre(6));
    EXPECT_THAT(retired, ::testing::Contains(5));
  }
}

// A packet's calls answer without the lock while nothing waits for a time; they must answer as the
// calls that always take it do, in every state that the schedule passes through. Those run the
// switch that is due, so the packet's calls see what it left.
TEST_F(EncryptKeySchedulerTest, PacketCallsAnswerAsTheLockedCallsDo) {
  const auto same_answers = [&](const char* state, uint32_t encrypting) {
    SCOPED_TRACE(state);
    for (uint32_t generation = 0; generation < 8; ++generation) {
      const auto passes = [&](auto check) { return !invokeWithErrorCapture("", check).IsError(); };
      const bool expected = scheduler_.IsAheadOfSchedule(generation) ||
                            passes([&] { scheduler_.CheckGenerationForDecrypt(generation); });
      EXPECT_EQ(passes([&] { scheduler_.CheckGenerationForPacketDecrypt(generation); }), expected)
          << "generation " << generation;
    }
    EXPECT_EQ(scheduler_.GetGenerationForEncrypt(), encrypting);
  };

  same_answers("in use, nothing else", 1);
  scheduler_.Schedule(3, 0s);
  same_answers("in use, the old one still decrypting", 3);
  clock_.Advance(11s);
  same_answers("the grace is over", 3);
  scheduler_.Schedule(4, 2s);
  same_answers("pending", 3);
  clock_.Advance(2s);
  same_answers("switched", 4);
  clock_.Advance(11s);
  same_answers("switched, and the grace is over", 4);
  scheduler_.StopEncrypting();
  clock_.Advance(11s);
  same_answers("stopped", 0);
  scheduler_.Schedule(6, 0s);
  clock_.Advance(11s);
  same_answers("in use after the stop", 6);
}

// The listener drops a generation's session keys: packets that pass without the lock must still
// let it hear in time.
TEST_F(EncryptKeySchedulerTest, APacketAfterTheGraceRetiresTheReplacedGeneration) {
  for (const bool encrypting : {false, true}) {
    SCOPED_TRACE(encrypting ? "encrypting" : "decrypting");
    FakeClock clock;
    EncryptKeyScheduler scheduler(&clock);
    std::vector<uint32_t> retired;
    scheduler.SetRetiredListener([&](uint32_t generation) { retired.push_back(generation); });
    const auto packet = [&] {
      if (encrypting) {
        EXPECT_EQ(scheduler.GetGenerationForEncrypt(), 2u);
      } else {
        scheduler.CheckGenerationForPacketDecrypt(2);
      }
    };
    scheduler.Schedule(1, 0s);
    scheduler.Schedule(2, 0s);
    clock.Advance(10s);
    packet();
    EXPECT_THAT(retired, ElementsAre());
    clock.Advance(1ns);
    packet();
    EXPECT_THAT(retired, ElementsAre(0, 1));
  }
}

// The host may hand the same key message over twice. The generation in use is then scheduled once
// more, with what is left of its delay or with none. Counted as replaced by itself, it would be
// heard as retired ten seconds later while it still encrypts, and the meeting's crypto would drop
// its session keys and keep none of its own packets' keys from then on. It changes nothing.
TEST(EncryptKeySchedulerRetireTest, TheGenerationInUseScheduledAgainIsNotRetired) {
  for (const auto delay : {0s, 2s}) {
    SCOPED_TRACE(delay.count());
    FakeClock clock;
    EncryptKeyScheduler scheduler(&clock);
    std::vector<uint32_t> retired;
    scheduler.SetRetiredListener([&](uint32_t generation) { retired.push_back(generation); });
    scheduler.Schedule(1, 0s);
    scheduler.Schedule(1, delay);
    clock.Advance(delay + 1s);
    EXPECT_EQ(scheduler.GetGenerationForEncrypt(), 1u);
    clock.Advance(30s);
    EXPECT_EQ(scheduler.GetGenerationForEncrypt(), 1u);
    EXPECT_THAT(retired, ElementsAre(0));
  }
}

// The other ways for a generation to be scheduled while it is in use: a pending one that is due,
// scheduled again before any call has switched to it, and the one in use scheduled with a delay and
// then replaced by a later one, which would retire it at once while it still encrypts.
TEST(EncryptKeySchedulerRetireTest, NoOtherPathRetiresTheGenerationInUse) {
  FakeClock clock;
  EncryptKeyScheduler scheduler(&clock);
  std::vector<uint32_t> retired;
  scheduler.SetRetiredListener([&](uint32_t generation) { retired.push_back(generation); });
  scheduler.Schedule(1, 0s);
  scheduler.Schedule(2, 2s);
  clock.Advance(3s);
  scheduler.Schedule(2, 5s);
  EXPECT_THAT(scheduler.GetGenerationsForPPKEncrypt(), ElementsAre(2));
  clock.Advance(20s);
  EXPECT_EQ(scheduler.GetGenerationForEncrypt(), 2u);
  EXPECT_THAT(retired, ElementsAre(0, 1));

  scheduler.Schedule(2, 2s);
  scheduler.Schedule(3, 5s);
  EXPECT_THAT(retired, ElementsAre(0, 1));
  EXPECT_THAT(scheduler.GetGenerationsForPPKEncrypt(), ElementsAre(2, 3));
  clock.Advance(5s);
  EXPECT_EQ(scheduler.GetGenerationForEncrypt(), 3u);
  clock.Advance(11s);
  EXPECT_EQ(scheduler.GetGenerationForEncrypt(), 3u);
  EXPECT_THAT(retired, ElementsAre(0, 1, 2));
}

TEST(EncryptKeySchedulerStartTest, BeforeAnyScheduleEveryGenerationDecrypts) {
  FakeClock clock;
  EncryptKeyScheduler scheduler(&clock);
  EXPECT_EQ(scheduler.GetGenerationForEncrypt(), 0u);
  for (const uint32_t generation : {0u, 1u, 7u}) {
    EXPECT_NO_THROW(scheduler.CheckGenerationForPacketDecrypt(generation));
  }
}

TEST_F(EncryptKeySchedulerTest, NeverGoesBack) {
  const auto refused = [](const char* text) {
    return ThrowsError(ErrorCode::kGeneric, ExtCode::kOlderGenerationScheduled, text);
  };
  EXPECT_THAT([&] { scheduler_.Schedule(0, 0s); },
              refused("in_use_gen_=00000001; pending_encrypting_gen_=<nullptr>"));
  scheduler_.Schedule(26, 2s);
  EXPECT_THAT([&] { scheduler_.Schedule(25, 0s); }, refused("pending_encrypting_gen_=0000001a"));
  EXPECT_THAT(scheduler_.GetGenerationsForPPKEncrypt(), ElementsAre(1, 26));
}

}  // namespace
}  // namespace orvane::test
