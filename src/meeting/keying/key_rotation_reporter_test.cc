/*
 * Runs the reporter with the fixture itself as the host app, so that host callbacks and session
 * messages land in one list in the order they arrive. The tests move the venue's clock by hand and
 * empty the list between steps. They cover what sessions receive as they open and close, rotations
 * held back for a heartbeat, stopped generations and rotations that cannot be scheduled.
 */
#include "meeting/keying/key_rotation_reporter.h"

#include <gmock/gmock.h>

#include "core/proto_util.h"
#include "proto/client_dynamic/meeting_crypto.pb.h"
#include "testing/keying/peer.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Is the meeting's host, and notes what it is told.
class KeyRotationReporterTest : public ::testing::Test, public IWexaMeetingApp {
 protected:
  KeyRotationReporterTest() {
    // Keys must be registered before they are reported. Each consists of 32 bytes equal to its
    // generation, so a mix-up between generations shows.
    for (uint8_t generation = 1; generation <= 4; ++generation) {
      crypto_->RegisterMeetingKey(Bytes(32, generation), generation);
    }
  }

  void OnKeyRotation(const uint32_t& generation, const uint64_t& delay_ms) override {
    told_.push_back(StrCat(generation, " in ", delay_ms));
  }
  void OnMeetingKeyReady() override { told_.push_back("ready"); }
  void SendMCMCryptoSessionMessage(const uint64_t& session, const std::string& message) override {
    const auto key = ParseProtoOrThrow<client_dynamic::MeetingCryptoMessage>(message).e2ee_mk();
    // The key itself is compared here, because the note below records only the generation and
    // delay.
    EXPECT_EQ(ToBytes(key.meeting_key()), crypto_->GetMeetingKey(key.generation()));
    EXPECT_EQ((MeetingDesc{key.meeting_id(), key.meeting_uuid()}), venue_.desc);
    told_.push_back(StrCat("session ", session, ": ", key.generation(), " in ", key.delay_ms()));
  }

  // Hands over the notes and leaves the list empty, so the next expectation sees only what is new.
  std::vector<std::string> Told() { return std::exchange(told_, {}); }

  Venue venue_;
  Peer alice_{venue_, "alice"};
  const ContextPtr ctx_ = alice_.Ctx();
  // The scheduler runs on the venue's clock, so advancing that clock is what lets delays run out.
  const std::shared_ptr<aesgcm::StandaloneE2EEMeetingCrypto> crypto_ =
      std::make_shared<aesgcm::StandaloneE2EEMeetingCrypto>(
          nullptr, encryptKeySchedulerFactory(&venue_.clock));
  lpl::KeyRotationReporter reporter_{&alice_.client.gctx, this, venue_.desc, alice_.me, crypto_};
  std::vector<std::string> told_;
};

TEST_F(KeyRotationReporterTest, EverySessionGetsTheKeysThatDecryptInOrderUntilItEnds) {
  lpl::MeetingKeyMessageSender& sessions = reporter_.mk_message_sender();
  sessions.SessionInitiated(ctx_, 7);
  reporter_.notifyKeyRotation(ctx_, 1, 0ms);
  EXPECT_THAT(Told(), ElementsAre("session 7: 1 in 0", "1 in 0", "ready"));

  sessions.SessionDestructed(ctx_, 7);
  reporter_.notifyKeyRotation(ctx_, 2, 2000ms);
  sessions.SessionInitiated(ctx_, 8);
  // Session 7 has ended and gets nothing. Session 8 gets generation 1, which still decrypts, and
  // generation 2 with its full delay, as no time has passed.
  EXPECT_THAT(Told(), ElementsAre("2 in 2000", "session 8: 1 in 0", "session 8: 2 in 2000"));

  // A session that opens later has no delay left to wait, and no key that no longer decrypts.
  venue_.clock.Advance(5s);
  sessions.SessionInitiated(ctx_, 9);
  EXPECT_THAT(Told(), ElementsAre("session 9: 1 in 0", "session 9: 2 in 0"));
  // Now 16 s after generation 2 was reported and 14 s after its delay ran out, generation 1 no
  // longer decrypts.
  venue_.clock.Advance(11s);
  sessions.SessionInitiated(ctx_, 10);
  EXPECT_THAT(Told(), ElementsAre("session 10: 2 in 0"));
}

TEST_F(KeyRotationReporterTest, HoldsBackWhatNoHeartbeatHasConfirmed) {
  // Held back out of order on purpose: the reports below must still come lowest first.
  for (const uint32_t generation : {4, 2, 3, 1}) reporter_.HoldBack(generation, 2000ms);
  venue_.clock.Advance(500ms);
  reporter_.notifyKeyGenerationFromHeartbeat(ctx_, 2);
  EXPECT_THAT(Told(), ElementsAre("1 in 1500", "ready", "2 in 1500"));

  venue_.clock.Advance(3s);
  // The clock is 3.5 s past the hold, yet generation 3 is not in use although its own 2 s are long
  // over. Only a heartbeat releases it, and then with no delay left.
  EXPECT_EQ(crypto_->GetEncryptGeneration(), 2u);
  reporter_.notifyKeyGenerationFromHeartbeat(ctx_, 3);
  EXPECT_THAT(Told(), ElementsAre("3 in 0"));

  reporter_.DropPending();
  reporter_.notifyKeyGenerationFromHeartbeat(ctx_, 4);
  EXPECT_THAT(Told(), IsEmpty());
}

// A follower stops encrypting when it cannot get the newest seed; the generation it stopped may be
// a leaver's. A session that opens after the stop is handed none that the stop took out of use,
// neither alone nor before the next generation's delay has run.
TEST_F(KeyRotationReporterTest, ASessionOpenedAfterAStopIsHandedNoStoppedGeneration) {
  reporter_.notifyKeyRotation(ctx_, 1, 0ms);
  reporter_.notifyKeyRotation(ctx_, 2, 0ms);
  reporter_.StopEncrypting();
  // Discards the notes of the two rotations, so that only what the new session is sent gets
  // compared.
  Told();
  lpl::MeetingKeyMessageSender& sessions = reporter_.mk_message_sender();
  sessions.SessionInitiated(ctx_, 7);
  EXPECT_THAT(Told(), IsEmpty());

  reporter_.notifyKeyRotation(ctx_, 3, 2000ms);
  Told();
  sessions.SessionInitiated(ctx_, 8);
  EXPECT_THAT(Told(), ElementsAre("session 8: 3 in 2000"));
}

TEST_F(KeyRotationReporterTest, ARotationThatCannotBeScheduledIsNotReported) {
  // Scheduling 2 directly makes the later report of 1 a step backwards, which the media crypto
  // refuses. The delay of -1 ms fails before it reaches the crypto. Neither may leave a note with
  // the host.
  crypto_->ScheduleMeetingKey(2, 0);
  reporter_.notifyKeyRotation(ctx_, 1, 0ms);
  reporter_.notifyKeyRotation(ctx_, 3, -1ms);
  EXPECT_THAT(Told(), IsEmpty());
  EXPECT_TRUE(alice_.client.app.HasLogged("failed to notify Wexa app about key rotation: "));
}

}  // namespace
}  // namespace orvane::test
