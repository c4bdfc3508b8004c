// Starting, signing in, joining, and ending each of these at awkward moments.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "keys/device_key.h"
#include "meeting/keying/secret_key_seeds.h"
#include "meeting/media/session_keys.h"
#include "net/performance_instrumenter.h"
#include "proto/orvaned/v1/event_post.pb.h"
#include "testing/room/meeting_world.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/no_room_for_threads.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Takes the entry object and its meetings through starts, sign-ins, joins and leaves that are
// refused, repeated, cut short or run against another thread. The usual path is to initialise a
// client, sign it in, give it a seat and enter the room; the tests break off or reorder that path
// and then often walk it again to show that it still works. Results are read from the sign-ins,
// errors, aborts and log lines recorded for the host. Outside a join, most key queries answer with
// the transient error matched here, and thread counts show whether a join has ended its threads.
auto NotJoined() { return FailsWith(ErrorCode::kTransient, "not joined"); }

// Linux lists one directory there for each thread of the process. Threads of the test world are
// counted too, so only a comparison with an earlier count in the same test means something.
auto CountThreads() {
  return std::ranges::distance(std::filesystem::directory_iterator("/proc/self/task"));
}

class MeetingLifecycleTest : public ::testing::Test, public MeetingWorld {};

TEST_F(MeetingLifecycleTest, TheEntryObjectRefusesWorkUntilItIsInitialised) {
  MeetingClient& client = NewClient("alice");
  IOrvane* const entry = CreateOrvaneC();
  EXPECT_FALSE(entry->Init(&client.app, &client.machine.secrets, nullptr));
  EXPECT_TRUE(client.app.HasLogged("Init called with memory_store=nullptr"));
  EXPECT_FALSE(entry->IsInited());
  EXPECT_THAT(entry->CreateMeeting(client.uid, "", room.desc, nullptr),
              FailsWith(ErrorCode::kGeneric, "not inited"));
  // These two return nothing to check. That they had no effect shows at the end of the test, where
  // no sign-in has been answered.
  entry->InitUserPersistentAuth(client.uid, "", client.token, server.Address(), {});
  entry->WebServiceResponse("too early");

  ASSERT_TRUE(entry->Init(&client.app, &client.machine.secrets, &client.memory));
  EXPECT_FALSE(entry->InitUserPersistentAuthComplete(client.uid));
  // Now initialised, the entry object gets further and fails for want of a signed-in user. The
  // error is both returned and reported to the host.
  EXPECT_THAT(entry->CreateMeeting(client.uid, "", room.desc, nullptr),
              FailsWith(ErrorCode::kUnknownUser));
  EXPECT_EQ(client.app.errors.Next().get_error_code(), ErrorCode::kUnknownUser);
  DestroyOrvaneC(entry);
  EXPECT_THAT(client.app.sign_ins.All(), IsEmpty());
}

TEST_F(MeetingLifecycleTest, ANullHostIsRefused) {
  MeetingClient& client = Client("alice");
  Orvane entry;
  EXPECT_FALSE(entry.Init(nullptr, &client.machine.secrets, &client.memory));
  EXPECT_FALSE(entry.IsInited());

  // The null is the meeting's own host this time, so the entry object still has its app to report
  // the error to.
  EXPECT_THAT(client.orvane.CreateMeeting(client.uid, "", room.desc, nullptr),
              FailsWith(ErrorCode::kGeneric, "CreateMeeting: app is nullptr"));
  EXPECT_THAT(client.app.errors.Next().get_error_msg(), HasSubstr("app is nullptr"));
}

TEST_F(MeetingLifecycleTest, AFailedInitLeavesNothingOfItsHostBehind) {
  struct AppWithoutFolder : MeetingClient::App {
    using App::App;
    std::string GetConfigStr(const WexaAppConfigStrTyp&) override { orvane_throw_error("no home"); }
  };
  MeetingClient& client = NewClient("alice");
  AppWithoutFolder broken(client.machine);
  // The client arrives initialised, so it has to be ended before Init can be tried with the broken
  // host.
  client.orvane.Uninit();
  EXPECT_FALSE(client.orvane.Init(&broken, &client.machine.secrets, &client.memory));
  EXPECT_TRUE(broken.HasLogged("Orvane: error inside Init(): no home"));
  client.orvane.InitUserPersistentAuth(client.uid, "", client.token, server.Address(), {});
  // Counted after the failed Init and the sign-in tried on it, so that only lines from the later,
  // working Init could raise it.
  const size_t heard = broken.log.size();

  client.Init();
  // An empty token makes the sign-in log a known line, which shows which of the two hosts the
  // entry object now calls.
  client.token.clear();
  client.SignIn();
  EXPECT_TRUE(client.app.HasLogged("Passed an empty WAK"));
  EXPECT_EQ(broken.log.size(), heard);
  EXPECT_THAT(broken.sign_ins.All(), IsEmpty());
}

// The default OnOrvaneLog throws. A lost line must cost nothing else.
TEST_F(MeetingLifecycleTest, AHostWhoseLogThrowsSignsInAndJoinsPastABadBoardPost) {
  Seat& bob = Join("bob");
  // Two junk bytes in place of a key pack are on the board before Alice joins, so her join has a
  // complaint to log through the throwing callback.
  room.Post({bob.me, kPKPItemType, {0xff, 0x01}});
  MeetingClient& alice = NewClient("alice");
  // Ended and initialised again so that the log already refuses during Init itself.
  alice.orvane.Uninit();
  alice.app.log_refuses = true;
  ASSERT_TRUE(alice.orvane.Init(&alice.app, &alice.machine.secrets, &alice.memory));
  ASSERT_TRUE(alice.SignIn().ok);
  Seat& joined = Join("alice");
  EXPECT_EQ(bob.Decrypt(joined.Encrypt("heard"), joined), "heard");
}

// Run by run, the host ends the entry object from inside the next of the callbacks that a sign-in
// and a join make on the main thread, until a run has gone through without ending it.
TEST(MeetingEndingTest, TheEntryObjectMayBeEndedFromInsideAnyCallback) {
  const std::thread::id main_thread = std::this_thread::get_id();
  // Each run has a fresh world, as the run before may have ended its entry object halfway through
  // a sign-in or a join.
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE(StrCat("ended in callback ", nth));
    int calls = 0;
    bool ended = false;
    MeetingWorld world;
    world.Join("bob");
    MeetingClient& alice = world.NewClient("alice");
    const auto count = [&] {
      // Callbacks on other threads are not counted. With nth at 3, the first two calls return here
      // with calls at 1 and 2, and the third goes on to end the entry object.
      if (std::this_thread::get_id() != main_thread || ended || ++calls < nth) return;
      // Set before Uninit, so that a callback made during Uninit returns above and does not call
      // it a second time.
      ended = true;
      alice.orvane.Uninit();
    };
    alice.app.on_callback = count;
    alice.orvane.SetClock(alice.uid, &world.clock);
    alice.orvane.InitUserPersistentAuth(alice.uid, alice.machine.hardware_id, alice.token,
                                        world.server.Address(), {});
    // Waits for either outcome, since an entry object that was ended on the way need not answer
    // the sign-in.
    world.RunUntil([&] { return ended || !alice.app.sign_ins.empty(); }, "the sign-in");
    if (!ended) {
      Seat& seat = world.room.AddSeat(alice);
      seat.on_callback = count;
      world.room.Enter(seat);
      world.RunUntil([&] { return ended || world.room.IsInAgreement(); }, "agreement");
    }
    if (!ended) {
      // Getting here means that fewer than nth callbacks were made. The bound keeps the test from
      // passing with hardly any callback tried.
      EXPECT_GT(nth, 10) << "the run makes callbacks";
      return;
    }
    // Work left over from before the end gets its chance to run, and must not bring the entry
    // object back.
    world.Settle();
    EXPECT_FALSE(alice.orvane.IsInited());
  }
}

TEST_F(MeetingLifecycleTest, ARefusedSignInIsRepeatedAsAGuestWhoCanJoin) {
  Join("alice");
  MeetingClient& bob = NewClient("bob");
  server.RevokeToken(bob.token);
  EXPECT_TRUE(bob.SignIn().ok);
  EXPECT_TRUE(bob.gctx().GetInitAuthOptions().is_guest_retry);
  Join("bob");
  // The host hears of the sign-in once: the refusal that led to the guest is not reported as a
  // result of its own.
  EXPECT_THAT(bob.app.sign_ins.All(), SizeIs(1));
  EXPECT_TRUE(std::ranges::any_of(server.Requests<v1::PostEventRequest>("event"),
                                  &v1::PostEventRequest::has_guest_retry_success));
}

// The guest's key is kept in the clear and known to no server: the same user's own sign-in on the
// same entry object never signs with it, nor a guest's with the user's own.
TEST_F(MeetingLifecycleTest, AGuestSessionAndTheUsersOwnOnOneEntryObjectNeverShareAKey) {
  MeetingClient& bob = NewClient("bob");
  server.RevokeToken(bob.token);
  ASSERT_TRUE(bob.SignIn().ok);
  ASSERT_TRUE(bob.gctx().GetInitAuthOptions().is_guest_retry);
  // Counted after the guest's sign-in, so the one further post can only come from the user's own.
  // A new token is needed for that, the first being revoked.
  const size_t posted = server.CallCount("deviceKey");
  bob.token = server.IssueToken(bob.uid);
  ASSERT_TRUE(bob.SignIn().ok);
  EXPECT_EQ(server.CallCount("deviceKey"), posted + 1) << "the user's own key is posted";

  MeetingClient& carol = NewClient("carol");
  ASSERT_TRUE(carol.SignIn().ok);
  // The other way round: the user's own key is stored first, and a guest who reused it would add
  // no entry.
  const size_t stored = carol.machine.secrets.entries().size();
  ASSERT_TRUE(carol.SignIn({.is_ephemeral = true, .is_anonymous = true}).ok);
  EXPECT_GT(carol.machine.secrets.entries().size(), stored) << "the guest has a key of its own";
}

TEST_F(MeetingLifecycleTest, ASignInThatNoThreadCanFinishIsAnswered) {
  MeetingClient& client = NewClient("alice");
  {
    // Threads are refused only inside this block. It closes before the answer is awaited, so that
    // the world and the second sign-in can start threads again.
    const NoRoomForThreads no_room;
    client.orvane.InitUserPersistentAuth(client.uid, client.machine.hardware_id, client.token,
                                         server.Address(), {});
  }
  EXPECT_FALSE(client.app.sign_ins.Next().ok);
  EXPECT_TRUE(client.SignIn().ok);
}

TEST_F(MeetingLifecycleTest, ASignInThatAGuestCouldNotReplaceFails) {
  MeetingClient& client = NewClient("alice");
  // Every request fails, a guest's included, so there is nothing to fall back on.
  client.app.web.Inject(WebLink::Fault::kFail, "", WebLink::kAlways);
  EXPECT_THAT(client.SignIn().message, StartsWith("error code: 1010("));

  client.app.web.ClearFaults();
  server.RevokeToken(client.token);
  // The error itself says that a guest retry is due, yet with an identity attestation given the
  // failure goes back to the host.
  const SignInResult refused = client.SignIn(
      {.identity_attestation = {"alice@example.com", "idp.example", "example.com", "/"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(
      refused.message,
      ::testing::MatchesRegex(R"(error code: 1009\(40.,[0-9]+ setting should_guest_retry=true\))"));
  // The failed sign-ins leave neither a signed-in user nor a stored device key.
  EXPECT_FALSE(client.orvane.InitUserPersistentAuthComplete(client.uid));
  EXPECT_FALSE(client.orvane.GetHasDeviceKeyInSecretStore(client.uid, ""));
}

TEST_F(MeetingLifecycleTest, UnlockedKeysLeaveTheMemoryStoreAtLogoutAndWhenAGuestLeaves) {
  MeetingClient& alice = Client("alice");
  Settle();
  EXPECT_THAT(alice.memory.entries(), SizeIs(1));
  alice.orvane.Logout(alice.uid, alice.machine.hardware_id);
  EXPECT_THAT(alice.memory.entries(), IsEmpty());

  MeetingClient& guest = Client("guest", {.is_ephemeral = true, .is_anonymous = true});
  Seat& seat = Join("guest");
  EXPECT_THAT(guest.memory.entries(), SizeIs(1));
  // Leaving the meeting is enough for a guest; the signed-in user above had to log out.
  room.Leave(seat);
  EXPECT_THAT(guest.memory.entries(), IsEmpty());

  guest.orvane.InitUserPersistentAuth({}, "", "", server.Address(), {.is_anonymous = true});
  EXPECT_THAT(guest.app.sign_ins.Next().uid.str(), StartsWith("anon_"));
}

// Each sign-in as a guest makes up a user, whom nobody asks for again.
TEST_F(MeetingLifecycleTest, AGuestIsForgottenAtItsLogoutOrOnceItHasLeftItsMeetings) {
  MeetingClient& desk = NewClient("desk");
  Seat& host = room.AddSeat(Client("bob"));
  // Signs in with an empty user id and returns the one made up for the guest, which is the only
  // way to refer to it later.
  const auto guest = [&] {
    desk.orvane.InitUserPersistentAuth({}, "", "", server.Address(), {.is_anonymous = true});
    const SignInResult signed_in = desk.app.sign_ins.Next();
    EXPECT_TRUE(signed_in.ok) << signed_in.message;
    return signed_in.uid;
  };
  const auto known = [&](const UserID& uid) {
    return desk.orvane.InitUserPersistentAuthComplete(uid);
  };

  const UserID logged_out = guest();
  desk.orvane.Logout(logged_out, "");
  EXPECT_FALSE(known(logged_out));

  const UserID met = guest();
  const auto meeting = desk.orvane.CreateMeeting(met, "", room.desc, &host).GetResult();
  // This sign-in comes while the first guest's meeting is still open, and must not push that guest
  // out.
  const UserID meeting_now = guest();
  EXPECT_TRUE(known(met)) << "a meeting not yet left keeps its guest";
  meeting->Leave();
  // Called for the sign-in, not for its result: the guest who has left must be gone by the time
  // another has signed in.
  guest();
  EXPECT_FALSE(known(met));
  // The host still holds the meeting object. Joining through it again is reported as an error, as
  // its user is no longer there.
  meeting->Join(host.me);
  EXPECT_THAT(desk.app.errors.Next().get_error_msg(), HasSubstr("the guest has left"));
  EXPECT_TRUE(known(meeting_now)) << "a guest who has no meeting yet stays";
}

TEST_F(MeetingLifecycleTest, SigningInAgainDoesNotDisturbARunningMeeting) {
  Seat& alice = Join("alice");
  room.Join(Client("bob"));
  // Bob and Alice must still agree on list and key after these, so a repeated sign-in must not
  // replace what the running meeting uses.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(alice.client.SignIn().ok);
  Agree();
  EXPECT_TRUE(alice.client.orvane.GetHasDeviceKeyInSecretStore(alice.client.uid, ""));
}

// The board names the types of its posts. A meeting counts them only while joined, under one of
// a few types, and forgets the counts when it ends: else each distinct type would stay counted
// until sign-out.
TEST_F(MeetingLifecycleTest, WhatTheBoardSendsIsCountedOnlyWhileJoinedAndUnderFewTypes) {
  Seat& alice = Join("alice");
  Seat& bob = room.AddSeat(Client("bob"));
  MeetingInstrumenter& counts = *bob.client.gctx().GetPerfInstrumenter()->GetMeetingInstrumenter();
  // Asks by recording a post of 0, which leaves an empty total at 0, and reads the end of the text
  // returned. The blank before the 0 matters: "total: 10" does not end with "total: 0".
  const auto counted_as_other = [&] {
    return counts.BulletinBoardPost(room.desc, "other", 0, /*is_meeting_value=*/false);
  };
  // The lambda keeps its own counter, so each call makes a type not seen before: 1024 times x,
  // followed by 1, then 2, and so on.
  auto post_junk = [&, n = 0]() mutable {
    BulletinBoardItem junk = room.Board().front();
    junk.type = std::string(1024, 'x') + std::to_string(++n);
    bob.meeting().OnBulletinBoardPost(junk);
  };
  post_junk();
  EXPECT_THAT(counted_as_other(), EndsWith("total: 0"));

  room.Enter(bob);
  Agree();
  post_junk();
  post_junk();
  EXPECT_THAT(counted_as_other(), ::testing::Not(EndsWith("total: 0")));
  room.Leave(bob);
  EXPECT_THAT(counted_as_other(), EndsWith("total: 0"));
  EXPECT_THAT(alice.client.app.errors.All(), IsEmpty());
}

// A breakout room bears its main meeting's id: what the board sends to the one is not counted as
// the other's, and leaving the room does not end the counts of the main meeting that Bob is still
// in.
TEST_F(MeetingLifecycleTest, WhatTheBoardSendsIsCountedForEachMeetingApartFromItsBreakoutRooms) {
  Join("alice");
  Seat& bob = Join("bob");
  Room& breakout = NewRoom("breakout-1");
  Seat& bob_aside = Join("bob", breakout);
  // Bob's two seats belong to one client and share this instrumenter, so it has to tell the rooms
  // apart by more than the meeting id.
  MeetingInstrumenter& counts = *bob.client.gctx().GetPerfInstrumenter()->GetMeetingInstrumenter();
  const auto counted_as_other = [&](const Room& where) {
    return counts.BulletinBoardPost(where.desc, "other", 0, /*is_meeting_value=*/false);
  };
  BulletinBoardItem junk = room.Board().front();
  junk.type = "junk";
  bob.meeting().OnBulletinBoardPost(junk);
  EXPECT_THAT(counted_as_other(breakout), EndsWith("total: 0")) << "posted to the main meeting";
  breakout.Leave(bob_aside);
  EXPECT_THAT(counted_as_other(room), ::testing::Not(EndsWith("total: 0")))
      << "Bob is still in the main meeting";
}

TEST_F(MeetingLifecycleTest, BeforeJoinQuestionsFailAndNoticesAreIgnored) {
  Seat& alice = Join("alice");
  Seat& bob = room.AddSeat(Client("bob"));
  IMeeting& meeting = bob.meeting();
  std::string text;
  EXPECT_THAT(meeting.GetConfMgrEncryptKey({}), NotJoined());
  EXPECT_THAT(meeting.GetConfMgrDecryptKey(0, alice.me), NotJoined());
  EXPECT_THAT(meeting.GetMeetingKey(1), NotJoined());
  EXPECT_THAT(meeting.GetLatestMeetingKeyGeneration(), NotJoined());
  EXPECT_THAT(meeting.GetPairwiseMeetingKey(alice.me), NotJoined());
  EXPECT_THAT(meeting.EncryptForConfMgr(text, "text", "bob", 1, {}), NotJoined());
  // The security code has an error of its own before a join, as it is the leader that is missing.
  EXPECT_THAT(meeting.GetMeetingLeaderSecurityCode(), FailsWith(ErrorCode::kNoLeader));
  EXPECT_FALSE(meeting.DecryptForConfMgr(text, "packet", "bob", 1, 1, {}));
  EXPECT_FALSE(meeting.IsPQCProtected());

  // None of these has a result to check; a notice that was not ignored would show up in the errors
  // read after Settle.
  meeting.InitiateMCMCryptoSession(1);
  meeting.EndMCMCryptoSession(1);
  meeting.SetLeader(alice.me);
  meeting.SetLock(true);
  meeting.OnBulletinBoardPost(room.Board().front());
  meeting.OnBulletinBoardItemsReady(kPKPItemType);
  meeting.OnMeetingValueChanged("hb", room.Value("hb"));
  meeting.OnParticipantLeave(alice.me, {});
  meeting.Leave();
  Settle();
  EXPECT_THAT(bob.client.app.errors.All(), IsEmpty());

  // Asking for the list gives an empty one and reports an error, so it has to come after the check
  // that there were none.
  EXPECT_THAT(meeting.GetParticipantInfo().keyed, IsEmpty());
  EXPECT_THAT(bob.client.app.errors.Next().get_error_msg(), HasSubstr("not joined"));
}

TEST_F(MeetingLifecycleTest, JoiningAgainStartsAfresh) {
  Seat& alice = Join("alice");
  Seat& bob = Join("bob");
  // Bob leaves first as an ordinary member, then Alice as leader, then Bob again, who has taken
  // over the lead in her absence.
  for (Seat* seat : {&bob, &alice, &bob}) {
    const uint32_t generation = seat->Generation();
    room.Leave(*seat);
    EXPECT_THAT(seat->meeting().GetMeetingKey(generation), NotJoined());
    room.Enter(*seat);
    Agree();
    // Joined again, the meeting answers, but about this join only: the error is no longer "not
    // joined" but that the generation is unknown.
    EXPECT_THAT(seat->meeting().GetMeetingKey(generation),
                FailsWith(ErrorCode::kKeyGenerationNotFound));
    // Nor does the media crypto keep it.
    EXPECT_EQ(seat->Key(generation), std::nullopt);
    EXPECT_THAT(seat->client.app.errors.All(), IsEmpty());
  }
  EXPECT_TRUE(alice.Decrypt(bob.Encrypt("back"), bob));
}

// Everybody leaves a meeting whose generations have gone up, and the board forgets what it
// announced. The same IMeeting objects then meet again, counting from 1: each join keys only under
// its own generations, and nobody who stayed away reads them.
TEST_F(MeetingLifecycleTest, AMeetingJoinedAgainEncryptsOnlyUnderItsOwnKeys) {
  Seat& alice = Join("alice");
  Seat& bob = Join("bob");
  Seat& carol = Join("carol");
  for (int round = 0; round < 4; ++round) {
    room.Leave(carol);
    room.Enter(carol);
    Agree();
  }
  const uint32_t old_generation = alice.Generation();
  // The rounds have to take the generation well up, as the next meeting has three joins of its own
  // and must stay below it for the same numbers to come round again.
  ASSERT_GT(old_generation, 3u);
  // Taken from Carol, who stays away from the second meeting: this is the key that must not come
  // back into use.
  const std::optional<MeetingKey> old_key = carol.Key(old_generation);
  ASSERT_TRUE(old_key);
  const Bytes old_packet = alice.Encrypt("before");
  for (Seat* seat : {&carol, &bob, &alice}) room.Leave(*seat);
  room.DeleteValue(kMeetingKeyGenerationKey);

  room.Enter(alice);
  room.Enter(bob);
  Seat& dave = Join("dave");
  Agree();
  const uint32_t generation = alice.Generation();
  ASSERT_LT(generation, old_generation);
  EXPECT_NE(alice.Key(generation), old_key);
  EXPECT_EQ(dave.Decrypt(alice.Encrypt("afresh"), alice), "afresh");
  EXPECT_EQ(alice.Decrypt(dave.Encrypt("hello"), dave), "hello");
  EXPECT_EQ(bob.Decrypt(alice.Encrypt("again"), alice), "again");
  // The old meeting's packets are not the new one's.
  EXPECT_EQ(bob.Decrypt(old_packet, alice), std::nullopt);
  for (Seat* seat : {&alice, &bob, &dave}) {
    EXPECT_THAT(seat->client.app.errors.All(), IsEmpty()) << seat->client.uid.str();
  }

  // When it ends, no session key of its media or of its conference-manager packets, pairwise or
  // not, stays behind.
  std::string packet, text;
  // One pass uses the key of the pair and the other the key for everybody, so that both kinds of
  // session key have been derived on both sides before the meeting ends.
  for (const MeetingParticipant& peer : {bob.me, MeetingParticipant{}}) {
    const uint32_t sent =
        alice.meeting().EncryptForConfMgr(packet, "chat", "alice", 1, peer).GetResultOrRethrow();
    // Seen from Bob, the peer of a pairwise packet is Alice; for a packet to everybody it is the
    // empty participant on both sides.
    ASSERT_TRUE(bob.meeting().DecryptForConfMgr(text, packet, "alice", 1, sent,
                                                peer == bob.me ? alice.me : peer));
  }
  for (Seat* seat : {&alice, &bob, &dave}) room.Leave(*seat);
  // The cache is shared by the whole process, so it is empty only if each seat has removed its own
  // keys on leaving.
  EXPECT_EQ(CachedDeriveEncryptionKey::Get()->Size(), 0u);
}

TEST_F(MeetingLifecycleTest, LeavingEndsTheThreadsWhateverTheyAreWaitingFor) {
  Join("alice");
  Seat& bob = room.AddSeat(Client("bob"));
  // Bob is signed in but not in the meeting, so threads above this number belong to his join.
  const auto threads_before = CountThreads();
  const auto enter_and_leave = [&](const std::function<void()>& meanwhile) {
    room.Enter(bob);
    meanwhile();
    room.Leave(bob);
    // Threads may take a moment to end after Leave returns, so the count is awaited. It may also
    // fall below the start, if others have ended meanwhile.
    PumpUntil([&] { return CountThreads() <= threads_before; }, "the threads to end");
  };

  // From here on he leaves at different depths of the join: at once, after the pending work, with
  // a signing request that gets no answer, and with his writes to the board refused.
  enter_and_leave([] {});
  enter_and_leave([] { PumpPending(); });
  bob.client.app.web.Inject(WebLink::Fault::kDrop, "signKeyForMeeting");
  enter_and_leave([&] { Settle(); });
  room.on_write = [&](const std::string&, Bytes&, Seat& writer) { return &writer != &bob; };
  enter_and_leave([&] { Settle(); });
  // Leaving is the host's own wish, so none of these may be reported as an abort.
  EXPECT_THAT(bob.aborts.All(), IsEmpty());
}

TEST_F(MeetingLifecycleTest, AJoinThatFailsHalfWayLeavesNothingRunning) {
  struct BrokenClock : FakeClock {
    UtcTime UTCnow() const override { throw std::runtime_error("the clock is broken"); }
  } broken;
  Seat& alice = room.AddSeat(Client("alice"));
  const auto threads_before = CountThreads();
  alice.client.orvane.SetClock(alice.client.uid, &broken);
  alice.meeting().Join(alice.me);
  // The working clock is put back right after the failed join, so that the checks and the second
  // join do not meet the broken one.
  alice.client.orvane.SetClock(alice.client.uid, &clock);

  EXPECT_THAT(alice.client.app.errors.Next().get_error_msg(), HasSubstr("the clock is broken"));
  EXPECT_THAT(alice.meeting().GetLatestMeetingKeyGeneration(), NotJoined());
  PumpUntil([&] { return CountThreads() <= threads_before; }, "the threads to end");
  room.Enter(alice);
  Agree();
}

TEST_F(MeetingLifecycleTest, AfterUninitAndInitTheUserSignsInAndMeetsAgain) {
  Seat& alice = Join("alice");
  Seat& old_seat = Join("bob");
  MeetingClient& bob = old_seat.client;
  const std::string device_key = bob.device_key()->PublicSigningKeyHex();
  bob.orvane.Uninit();
  // Bob is still seated when his entry object ends; his meeting then answers as if he had left.
  EXPECT_THAT(old_seat.meeting().GetMeetingKey(old_seat.Generation()), NotJoined());
  room.Leave(old_seat);

  bob.Init();
  EXPECT_FALSE(bob.orvane.InitUserPersistentAuthComplete(bob.uid));
  ASSERT_TRUE(bob.SignIn().ok);
  // The same key shows that the device key was read back from the machine's secret store, which
  // outlives Uninit, and not made anew.
  EXPECT_EQ(bob.device_key()->PublicSigningKeyHex(), device_key);
  Seat& new_seat = Join("bob");
  EXPECT_TRUE(alice.Decrypt(new_seat.Encrypt("back"), new_seat));

  // The earlier meeting is still safe to call, and stays out.
  old_seat.meeting().Join(old_seat.me);
  EXPECT_THAT(old_seat.meeting().GetLatestMeetingKeyGeneration(), NotJoined());
  EXPECT_EQ(old_seat.meeting().GetUserID(), "bob");
}

TEST_F(MeetingLifecycleTest, AMeetingMayOutliveItsEntryObject) {
  MeetingClient& client = NewClient("alice");
  Seat& host = room.AddSeat(Client("bob"));
  auto entry = CreateOrvaneShared();
  ASSERT_TRUE(entry->Init(&client.app, &client.machine.secrets, &client.memory));
  // Web responses have to go to this entry object rather than to the client's own, or the sign-in
  // would never be answered.
  client.app.web.Connect(*entry);
  entry->InitUserPersistentAuth(client.uid, "", client.token, server.Address(), {});
  ASSERT_TRUE(client.app.sign_ins.Next().ok);
  const auto meeting = entry->CreateMeeting(client.uid, "", room.desc, &host).GetResult();
  meeting->Join(host.me);

  // Cut off before the entry object is destroyed, as a response delivered later would reach a dead
  // object.
  client.app.web.Disconnect();
  entry.reset();
  // Counted after the destruction, so any later line would come from the meeting calling a host
  // that may itself be gone by then.
  const size_t lines = client.app.log.size();
  EXPECT_THAT(meeting->GetLatestMeetingKeyGeneration(), NotJoined());
  meeting->Leave();
  EXPECT_EQ(client.app.log.size(), lines) << "the host is not called any more";
}

TEST_F(MeetingLifecycleTest, ResponsesMayArriveOnAnotherThreadDuringUninit) {
  MeetingClient& client = NewClient("alice");
  std::atomic<bool> done = false;
  Job responder([&] {
    while (!done) client.orvane.WebServiceResponse("not Base64");
  });
  // With every request dropped, each sign-in is still waiting when Uninit arrives, while the other
  // thread keeps handing in responses.
  client.app.web.Inject(WebLink::Fault::kDrop, "", WebLink::kAlways);
  for (size_t round = 1; round <= 10; ++round) {
    client.orvane.InitUserPersistentAuth(client.uid, "", client.token, server.Address(), {});
    // Requests add up over the rounds, so round 3 waits for at least three: each round gets as far
    // as sending something before it is ended.
    PumpUntil([&] { return client.app.web.CountRequests() >= round; });
    client.orvane.Uninit();
    // An empty store makes each round start as on a new device, without a key left by the round
    // before.
    client.machine.secrets.set_entries({});
    client.Init();
  }
  // Has to be set before Get, which waits for a loop that ends only on this flag.
  done = true;
  responder.Get();
  EXPECT_THAT(client.app.sign_ins.All(), IsEmpty());
}

TEST_F(MeetingLifecycleTest, MediaThreadsMayEncryptWhileTheMeetingIsLeftAndJoined) {
  Seat& alice = Join("alice");
  Seat& bob = Join("bob");
  std::atomic<bool> done = false;
  std::atomic<int> packets = 0;
  Job media([&, peer = alice.me] {
    for (std::string packet; !done;) {
      // Errors are expected while Bob is out of the meeting and are passed over; only packets that
      // were really encrypted count.
      if (!bob.meeting().EncryptForConfMgr(packet, "text", "bob", 1, peer).IsError()) ++packets;
      // Asleep now and then, or the world would never come to rest.
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int round = 0; round < 2; ++round) {
    room.Leave(bob);
    room.Enter(bob);
    Agree();
    // `before` is read once Bob has joined again, so the wait is for a packet encrypted after that
    // moment, not for one left from the earlier join.
    PumpUntil([&, before = packets.load()] { return packets > before; }, "a packet");
  }
  done = true;
  media.Get();
}

TEST_F(MeetingLifecycleTest, WithTheKeyServerDownTheMeetingIsAbortedAndCanBeJoinedLater) {
  Join("alice");
  Seat& bob = room.AddSeat(Client("bob"));
  // The server goes on refusing to sign until Behave is called, so retrying cannot rescue this
  // join.
  server.FailNext("signKeyForMeeting", ApiError::BadRequest("down"), ApiServer::kForever);
  room.Enter(bob);
  EXPECT_THAT(bob.aborts.Next(), StartsWith("failed to post pkp: "));
  EXPECT_THAT(bob.client.app.errors.All(), SizeIs(1));
  // An abort does not take Bob out by itself; the host leaves, and only then can he enter again.
  room.Leave(bob);

  server.Behave();
  room.Enter(bob);
  Agree();
}

}  // namespace
}  // namespace orvane::test
