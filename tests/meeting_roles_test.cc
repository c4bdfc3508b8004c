// Leaders, locks, breakout rooms and who people are.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "keys/device_key.h"
#include "testing/ca/certificate_authority.h"
#include "testing/idp/identity_provider.h"
#include "testing/room/meeting_world.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// All() leaves the recorded errors in place, so a RunUntil condition can poll this and a later
// expectation still finds the same texts.
std::vector<std::string> Errors(const Seat& seat) {
  std::vector<std::string> texts;
  for (const ErrorDesc& error : seat.client.app.errors.All()) {
    texts.push_back(error.get_error_msg());
  }
  return texts;
}

// Searches the viewer's keyed participants only. Someone who is not among them yields a
// default-constructed value instead of a failure, so polling may begin before that person is
// listed.
ParticipantInfoUser AsSeenBy(const Seat& viewer, const Seat& seen) {
  for (const ParticipantInfoUser& user : viewer.info().keyed) {
    if (user.get_participant() == seen.me) return user;
  }
  return {};
}

class MeetingRolesTest : public ::testing::Test, public MeetingWorld {
 protected:
  // Initialised in declaration order, after the MeetingWorld base that supplies the room. Alice
  // enters first and therefore leads, which the tests depend on.
  Seat& alice = Join("alice");
  Seat& bob = Join("bob");
};

TEST_F(MeetingRolesTest, ANewLeaderBringsANewKeyAndANewSecurityCode) {
  Seat& carol = Join("carol");
  // Taken once Carol is in, so that her arrival cannot account for a later rise in the generation.
  const uint32_t generation = alice.Generation();
  room.SetLeader(alice);
  RunFor(3s);
  EXPECT_EQ(carol.Generation(), generation) << "naming the same leader changes nothing";

  room.SetLeader(bob);
  Agree();
  for (const Seat* seat : room.present()) {
    EXPECT_GT(seat->Generation(), generation);
    EXPECT_EQ(seat->security_code_changes, 1);
    EXPECT_EQ(seat->meeting().GetMeetingLeaderSecurityCode().GetResult(),
              bob.client.device_key()->PublicSigningKeySecurityCode());
    EXPECT_EQ(seat->meeting().GetParticipantInfo().leader.get_uid(), "bob");
  }

  // Now the leader himself goes. The others must agree on a key without him, and he must not hold
  // the one for their new generation.
  room.Leave(bob);
  Agree();
  EXPECT_FALSE(bob.Key(carol.Generation()));
  RunFor(120s);
  EXPECT_THAT(Errors(carol), IsEmpty());
  // Three people joined and the key has changed at least twice since, yet the count is still
  // three.
  EXPECT_EQ(server.CallCount("signKeyForMeeting"), 3) << "a key pack is posted once";
}

TEST_F(MeetingRolesTest, ALateJoinerLearnsTheWholeListAfterTheChainHasRestarted) {
  Seat& carol = Join("carol");
  // Carol leaves before the restart, so Dave can only learn of her if the restarted list still
  // carries those who left.
  room.Leave(carol);
  Agree();
  // A copy of the stored values, whose keys are looked up again after the renames.
  const auto old_values = room.values();
  // Every change is a version of the list, and the twentieth restarts the chain.
  for (int i = 1; i <= 20; ++i) {
    room.Rename(bob, "Bob " + std::to_string(i));
    RunFor(2s);
  }
  for (const auto& [key, value] : old_values) {
    // The second prefix extends the first, so both tests are needed: a key beginning with lpl_mkc_
    // also begins with lpl_ but is not expected to be emptied.
    if (key.starts_with("lpl_") && !key.starts_with("lpl_mkc_")) {
      EXPECT_THAT(room.Value(key), IsEmpty());
    }
  }

  Seat& dave = Join("dave");
  EXPECT_THAT(Seat::UserIds(dave.info().left), ElementsAre("carol"));
  EXPECT_EQ(dave.info().total_left, 1);
  EXPECT_EQ(AsSeenBy(dave, bob).get_participant().profile.user_name, "Bob 20");
}

TEST_F(MeetingRolesTest, ACoHostLocksTheMeetingAndAnAttendeeCannot) {
  // Bob has no role yet. That nothing happens cannot be polled for, hence the fixed wait before
  // looking at Alice's list.
  bob.meeting().SetLock(true);
  RunFor(5s);
  EXPECT_FALSE(alice.info().is_locked);

  bob.roles.SetCohost();
  bob.meeting().SetLock(true);
  RunUntil([&] { return bob.info().is_locked && alice.info().is_locked; });
  EXPECT_TRUE(alice.lock_requests.Next()) << "the server's lock is to follow the list's";

  Seat& carol = room.Join(Client("carol"));
  RunFor(5s);
  EXPECT_THAT(Errors(carol), Contains("Meeting is locked by host, unable to join."));
  // Zero means that she never received a key, in addition to the error that she was shown.
  EXPECT_EQ(carol.Generation(), 0);
  EXPECT_THAT(bob.Keyed(), ElementsAre("alice", "bob"));
  room.Leave(carol);

  // Whoever has been in may come back.
  room.Leave(bob);
  Agree();
  // The meeting is still locked here. Bob gets back in because he was in it before, while Carol,
  // who never was, has to wait for the unlocking below.
  room.Enter(bob);
  Agree();

  alice.meeting().SetLock(false);
  RunUntil([&] { return !bob.info().is_locked; });
  room.Enter(carol);
  Agree();
}

TEST_F(MeetingRolesTest, TheLeaderRefusesALockRequestFromAnAttendee) {
  // Bob's own host takes him for a co-host. The leader's knows better by the time it is asked.
  bob.roles.SetCohost();
  // Runs while Bob's request is on its way: it passed the check on his side with the role set, and
  // the role is gone when Alice, the leader, judges it. The item itself is delivered unchanged.
  room.on_item = [&](BulletinBoardItem&, Seat&) {
    bob.roles = {};
    return Room::Verdict::kDeliver;
  };
  bob.meeting().SetLock(true);
  RunFor(5s);
  // The log line shows that the request reached the leader and was refused there. An unlocked list
  // alone would also fit a request that was never sent.
  EXPECT_TRUE(alice.client.app.HasLogged("author is not a co-host"));
  EXPECT_FALSE(alice.info().is_locked);
}

TEST_F(MeetingRolesTest, TheServerCanLockTheListButNeverUnlockIt) {
  alice.meeting().SyncLockServerState(true);
  RunUntil([&] { return bob.info().is_locked; });
  alice.meeting().SyncLockServerState(false);
  RunFor(15s);
  EXPECT_TRUE(bob.info().is_locked);
  // The last thing asked of the server is still to lock, although it had just reported itself
  // unlocked.
  EXPECT_TRUE(alice.lock_requests.All().back());
}

TEST_F(MeetingRolesTest, ABreakoutRoomHasItsOwnKeyAndListsOnlyMembersOfTheMainMeeting) {
  Seat& carol = Join("carol");
  Room& breakout = NewRoom("breakout-1");
  // Bob enters the breakout room first and so leads it. He and Carol now have two seats each, one
  // in either room.
  Seat& bob_aside = Join("bob", breakout);
  Seat& carol_aside = Join("carol", breakout);
  const Bytes packet = bob_aside.Encrypt("aside");
  EXPECT_TRUE(carol_aside.Decrypt(packet, bob_aside));
  EXPECT_FALSE(alice.Decrypt(packet, bob_aside));
  // Carol is in both rooms, but her seat in the main meeting lacks the breakout key: keys belong
  // to a room, not to a person.
  EXPECT_FALSE(carol.Decrypt(packet, bob_aside));

  // The leader waits a while for the main meeting to show a newcomer, and then turns them away.
  std::vector<std::pair<std::string, MeetingParticipant>> private_posts;
  breakout.on_private_post = [&](const BulletinBoardItem& item, const MeetingParticipant& to) {
    private_posts.emplace_back(item.type, to);
  };
  Seat& stranger = breakout.Join(Client("mallory"));
  // The limit has to exceed the time for which the leader waits for the main meeting to list
  // Mallory.
  RunUntil([&] { return !Errors(stranger).empty(); }, "the stranger to be turned away", 90s);
  EXPECT_THAT(Errors(stranger), ElementsAre("Unable to join, rejected by host."));
  EXPECT_THAT(private_posts,
              Not(Contains(std::pair<std::string, MeetingParticipant>("mk", stranger.me))));
  EXPECT_EQ(stranger.Generation(), 0);
  RunFor(60s);
  EXPECT_THAT(Errors(bob_aside), IsEmpty());
  EXPECT_THAT(carol_aside.Keyed(), ElementsAre("bob", "carol"));
  EXPECT_TRUE(carol_aside.Decrypt(bob_aside.Encrypt("still aside"), bob_aside));
}

TEST_F(MeetingRolesTest, ABreakoutRoomLetsInANewcomerOnceTheMainMeetingListsThem) {
  Room& breakout = NewRoom("breakout-1");
  Join("bob", breakout);
  std::vector<std::pair<std::string, MeetingParticipant>> private_posts;
  breakout.on_private_post = [&](const BulletinBoardItem& item, const MeetingParticipant& to) {
    private_posts.emplace_back(item.type, to);
  };
  // Bob, who leads the room, cannot read the link that admits Carol to the main meeting.
  room.on_read = [&](const std::string& key, Bytes&, Seat& reader) {
    // False withholds the value. Only Bob's seat in the main meeting is affected, and only for
    // keys that begin with lpl_ but not with lpl_mkc_; everyone else reads everything.
    return &reader != &bob || !key.starts_with("lpl_") || key.starts_with("lpl_mkc_");
  };
  room.Join(Client("carol"));
  Seat& carol_aside = breakout.Join(Client("carol"));
  RunFor(10s);
  // Ten seconds is within the leader's patience, so Carol has been sent neither a key nor a
  // refusal.
  EXPECT_THAT(private_posts, IsEmpty());

  // Without the hook Bob can read the link he missed. The main meeting has to agree first, since
  // the breakout room's leader goes by its list.
  room.on_read = nullptr;
  Agree();
  Agree(breakout);
  for (const auto& [type, to] : private_posts) EXPECT_NE(type, "mr");
  EXPECT_THAT(Errors(carol_aside), IsEmpty());
}

// Nobody joins in advance, because these tests must configure certificates or accounts before a
// client takes its seat.
class MeetingIdentityTest : public ::testing::Test, public MeetingWorld {};

// The system's roots are read once per process, and every test runs in its own.
TEST_F(MeetingIdentityTest, AnX509IdentityIsShownOnlyIfItLeadsToATrustedRoot) {
  const CertificateAuthority trusted;
  const TempDir folder;
  const std::string bundle = folder.path() / "roots.pem";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before its path is put to use.
  std::ofstream(bundle) << trusted.RootPem();
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): before any use

  const auto join_with = [&](const std::string& name, const CertificateAuthority& ca) -> Seat& {
    const IssuedCertificate issued = ca.IssueFor(name + ".example.com");
    // The client must exist with its certificate before Join looks it up by name. For "bob" the
    // certificate is issued to bob.example.com.
    Client(name, {.x509_cert_chain_pem = issued.ChainPem(),
                  .x509_private_key_pem = issued.PrivateKeyPem()});
    return Join(name);
  };
  Seat& alice = Join("alice");
  Seat& bob = join_with("bob", trusted.NewIntermediate());
  Seat& mallory = join_with("mallory", CertificateAuthority("Another Root"));

  // Mallory's own untrusted certificate does not keep her from seeing Bob's chain.
  for (const Seat* viewer : {&alice, &mallory}) {
    const auto chain = AsSeenBy(*viewer, bob).get_identity().get_x509_chain();
    ASSERT_TRUE(chain);
    EXPECT_EQ(*chain->LeafCertificate().SubjectName().CommonName(), "bob.example.com");
  }
  EXPECT_FALSE(AsSeenBy(bob, mallory).get_identity().get_x509_chain());
}

TEST_F(MeetingIdentityTest, AnAttestationShowsWhatTheUserSharesUntilItIsWithdrawn) {
  using Status = ParticipantVerificationStatus;
  IdentityProvider provider(server, {.clock = &clock});
  MeetingClient& client = NewClient("bob");
  server.SetAccount(client.uid, "acme");
  provider.Serve("acme", "example.com");
  const IdpUser login = provider.AddUser("bob@example.com", "Bob Baker");
  ASSERT_TRUE(
      client.SignIn({.identity_attestation = provider.OptionsFor(login, "example.com")}).ok);

  client.orvane.FetchIDPConfiguration(client.uid, provider.Domain());
  const auto configuration =
      client.app.answers.Take<ErrorOrResult<IDPOpenIDConfiguration>>(provider.Domain());
  EXPECT_THAT(configuration.GetResultOrRethrow().token_endpoint,
              ::testing::StartsWith(provider.Url()));

  Seat& alice = Join("alice");
  // Bob has a seat but has not entered, which the "not joined" refusals below need.
  Seat& bob = room.AddSeat(client);
  const auto share = [&] {
    return bob.meeting().ShareIDPAttestation(/*share_name=*/true, /*share_email=*/false,
                                             login.access_token, login.id_token);
  };
  EXPECT_THAT(share(), FailsWith(ErrorCode::kTransient, "not joined"));
  EXPECT_THAT(bob.meeting().UnshareIDPAttestation(),
              FailsWith(ErrorCode::kTransient, "not joined"));
  EXPECT_THAT(alice.meeting().UnshareIDPAttestation(), FailsWith(ErrorCode::kIdpOptionsMissing));
  // Bob is still outside, yet the error concerns the tokens: they are checked before his
  // membership.
  EXPECT_THAT(bob.meeting().ShareIDPAttestation(true, true, "", ""),
              FailsWith(ErrorCode::kIdpOptionsMissing, "cannot be empty"));
  room.Enter(bob);
  Agree();

  const auto bob_is = [&](const Seat& viewer, Status status) {
    // Waits for the status to reach this viewer, then reads the entry afresh for its data.
    RunUntil(
        [&] { return AsSeenBy(viewer, bob).get_identity().get_verification_status() == status; });
    return AsSeenBy(viewer, bob).get_identity().get_identity_attestation_data();
  };
  ASSERT_THAT(share(), Succeeds());
  const VerifiedIdentityAttestationData shown = bob_is(alice, Status::kVerified);
  EXPECT_EQ(shown.name, "Bob Baker");
  EXPECT_EQ(shown.email, "");
  EXPECT_THAT(bob.attestations.Next(), Succeeds());
  // Carol arrives after the sharing and must see the same data, with the name but no email.
  EXPECT_EQ(bob_is(Join("carol"), Status::kVerified), shown) << "for a late joiner too";

  ASSERT_THAT(bob.meeting().UnshareIDPAttestation(), Succeeds());
  EXPECT_EQ(bob_is(alice, Status::kNoIdentity).name, "");
}

}  // namespace
}  // namespace orvane::test
