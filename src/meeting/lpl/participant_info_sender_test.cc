/*
 * Drives a participant info sender with hand-built lists and checks what reaches the host. Each
 * test edits the shared list, and the sender learns of the edit only when Report passes that list
 * to it. The host's recorded reports then show the changes, while WholeList reads back the full
 * picture.
 */
#include "meeting/lpl/participant_info_sender.h"

#include <gmock/gmock.h>

#include "testing/keying/list_meeting.h"

namespace orvane::test {
namespace {

using testing::ElementsAre;

// Equal names give equal ids, so a test can rebuild a participant to remove or look it up.
ParticipantInfoUser User(const std::string& name, bool pqc_enabled = true) {
  ParticipantInfoUser::Fields fields;
  fields.uid = fields.device_public_key_hex = name;
  fields.participant.muid = {ToBytes(name)};
  fields.pqc_enabled = pqc_enabled;
  return ParticipantInfoUser(fields);
}

class ParticipantInfoSenderTest : public testing::Test, public ListMeeting {
 protected:
  // Runs before the members are destroyed, so the timers stop while the sender still exists.
  ~ParticipantInfoSenderTest() override { host.timers.Shutdown(); }

  void Report() {
    sender.Send(list, User("alice"));
    Tick();
  }
  ParticipantInfo WholeList() {
    return sender.GetParticipantInfoAndClearPending(Context::NewMainThreadContext(host.Ctx()));
  }

  ListMember& host = NewMember("alice");
  // Never started, so that the only verdicts are those of the test.
  const std::unique_ptr<WorkerThreadPool> identity_pool = CreateWorkerThread(nullptr, nullptr);
  // Borrows the host and the pool, so it must stay declared after both.
  lpl::OnParticipantInfoChangedSender sender{
      host.Ctx(), &host.client.gctx, &host, *identity_pool, host.timers, desc, {}, nullptr};
  lpl::State list;
};

TEST_F(ParticipantInfoSenderTest, ReportsOnlyWhatHasChanged) {
  list.addKeyedParticipant(User("alice"));
  // No tick follows, so this state and the next must arrive as one report.
  sender.Send(list, User("alice"));
  list.addKeyedParticipant(User("bob"));
  list.addKeyedParticipant(User("carol"));
  Report();
  Report();
  ASSERT_EQ(host.reports.size(), 1u);
  EXPECT_EQ(NamesOf(host.reports.All()[0].keyed), (Names{"alice", "bob", "carol"}));

  list.kickParticipant(User("bob"));
  // Bypasses the left list: carol must be reported as left merely for being missing from the keyed
  // ones.
  list.keyed.erase(User("carol").ToMapKey());
  list.addKeyedParticipant(User("dave", /*pqc_enabled=*/false));
  Report();
  const ParticipantInfo changes = host.reports.All().at(1);
  EXPECT_EQ(NamesOf(changes.keyed), Names{"dave"});
  EXPECT_EQ(NamesOf(changes.left), Names{"carol"});
  EXPECT_EQ(NamesOf(changes.kicked), Names{"bob"});
  // Counts everybody keyed, alice and dave, though the report itself carries only dave.
  EXPECT_EQ(changes.keyed_count, 2u);
  EXPECT_THAT(host.pqc_reports.All(), ElementsAre(true, false));
  EXPECT_EQ(NamesOf(WholeList().keyed), (Names{"alice", "dave"}));
}

TEST_F(ParticipantInfoSenderTest, TheTotalsAreTheListsOwn) {
  list.removeParticipant(User("bob"));
  // One removal cannot add up to 700, so a total counted from entries would fail.
  list.total_left = 700;
  list.total_kicked = 3;
  Report();
  Report();
  EXPECT_EQ(host.reports.size(), 1u);
  EXPECT_EQ(WholeList().total_left, 700u);
  EXPECT_EQ(WholeList().total_kicked, 3u);
}

TEST_F(ParticipantInfoSenderTest, AVerdictLastsAsLongAsTheParticipantIsKeyed) {
  const auto status = [this] {
    return WholeList().keyed.at(0).get_identity().get_verification_status();
  };
  ParticipantInfoUserIdentity verified;
  verified.set_verification_status(ParticipantVerificationStatus::kVerified);
  list.addKeyedParticipant(User("bob"));
  Report();
  sender.SendUserIdentity(host.Ctx(), User("bob").get_participant(), verified, "");
  Tick();
  EXPECT_EQ(status(), ParticipantVerificationStatus::kVerified);
  Report();
  EXPECT_EQ(status(), ParticipantVerificationStatus::kVerified);

  list.removeParticipant(User("bob"));
  // Without this report the sender would never see the list without bob, and his verdict could
  // survive.
  Report();
  list.addKeyedParticipant(User("bob"));
  Report();
  EXPECT_NE(status(), ParticipantVerificationStatus::kVerified);
}

}  // namespace
}  // namespace orvane::test
