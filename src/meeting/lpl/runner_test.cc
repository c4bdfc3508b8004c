#include "meeting/lpl/runner.h"

#include <gmock/gmock.h>

#include <future>

#include "core/proto_util.h"
#include "crypto/labels.h"
#include "crypto/sha256.h"
#include "crypto/woof_hasher.h"
#include "host/meeting_tasks.h"
#include "meeting/lpl/left_list_syncer.h"
#include "meeting/lpl/link.h"
#include "proto/client/meeting_message.pb.h"
#include "testing/keying/list_meeting.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/heap.h"
#include "testing/support/buckets.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

constexpr ParticipantLeftReason kLeft{ParticipantLeftReason::kLeft};
constexpr ParticipantLeftReason kKicked{ParticipantLeftReason::kKicked};

std::string KeyPackKey(const ParticipantInfoUser& user) {
  return ParticipantKeyPacks::PKPHashForParticipantNoFetch(user).toMeetingValueKey();
}

// Holds a Runner's thread until the test lets it go on.
struct Gate {
  void Pass() {
    reached.Set();
    opened.Await();
  }

  Event reached;
  Event opened;
};

// Alice leads, and Bob is keyed and follows. Carol has not been admitted.
class RunnerTest : public testing::Test, public ListMeeting {
 protected:
  RunnerTest() {
    alice.Follow(alice);
    bob.Follow(alice);
    alice.Admit(bob.user);
    alice.Rotate(1);
    Broadcast();
  }

  void Broadcast() {
    Tick();
    bob.Receive(Heartbeat());
  }

  void Lock(ListMember& member, bool locked) {
    member.runner->SetMeetingLock(member.Ctx(), locked);
    member.Settle();
  }
  bool IsLocked() const { return Chain().front().state().annex_1().is_locked(); }

  // (members, past members) of each new link, newest first.
  using LinkSizes = std::vector<std::pair<int, int>>;
  LinkSizes SplitChanges(int joiners, uint64_t leavers) {
    for (int i = 0; i < joiners; ++i) alice.Admit(carol.PostTwin());
    for (uint64_t i = 0; i < leavers; ++i) {
      ParticipantInfoUser gone = carol.user;
      gone.set_participant({.unique_uid = 1000 + i});
      alice.runner->RemoveParticipant(alice.Ctx(), gone, kLeft);
    }
    const size_t links_before = Chain().size();
    alice.Rotate(2);
    Broadcast();

    LinkSizes sizes;
    for (const auto& link : Chain()) {
      sizes.emplace_back(link.state().keyed_size(), link.state().left_size());
    }
    sizes.resize(sizes.size() - links_before);
    return sizes;
  }

  ListMember& alice = NewMember("alice");
  ListMember& bob = NewMember("bob");
  ListMember& carol = NewMember("carol");
};

TEST_F(RunnerTest, AnIdleLeaderOnlyChainsHeartbeats) {
  const client::LPLHeartbeat before = Heartbeat();
  Tick(8s);
  EXPECT_EQ(Heartbeat().data().t(), before.data().t());
  Tick(2s);
  const client::LPLHeartbeatData after = Heartbeat().data();
  EXPECT_EQ(after.t(), before.data().t() + 1);
  EXPECT_EQ(after.v(), before.data().v());
  EXPECT_EQ(after.tail().hash(), before.data().tail().hash());
  EXPECT_EQ(after.annex_1().prev_heartbeat_hash(), ToString(woofSha256(before)));
}

TEST_F(RunnerTest, AFollowerUsesAKeyOnlyOnceAHeartbeatNamesIt) {
  EXPECT_TRUE(alice.runner->ShouldRekeyOnRosterChange());
  alice.Rotate(2);
  bob.Rotate(2);
  EXPECT_THAT(alice.rotations.All(), ElementsAre(1, 2));
  EXPECT_FALSE(alice.runner->ShouldRekeyOnRosterChange());
  EXPECT_TRUE(bob.rotations.empty());

  Broadcast();
  EXPECT_THAT(bob.rotations.All(), ElementsAre(2));
  EXPECT_TRUE(alice.runner->ShouldRekeyOnRosterChange());
  EXPECT_FALSE(bob.runner->ShouldRekeyOnRosterChange());
}

// Carol, not yet admitted, follows a list that names a generation she never had. Her first seed,
// of the next one, comes before the heartbeat that names it, and that heartbeat is slow. She asks
// again, but has never encrypted: nothing is stopped and her host is told of no failure.
TEST_F(RunnerTest, ANewcomerWhoseFirstSeedAwaitsItsHeartbeatHasNothingToStop) {
  carol.Follow(alice);
  carol.Receive(Heartbeat());
  alice.Admit(carol.user);
  alice.Rotate(2);
  carol.Rotate(2);
  for (int pass = 0; pass < 15; ++pass) Tick();
  EXPECT_TRUE(carol.rotations.empty());
  EXPECT_TRUE(carol.failures.empty()) << carol.failures.All().front().text;

  carol.Receive(Heartbeat());
  EXPECT_THAT(carol.rotations.All(), ElementsAre(2));
  EXPECT_EQ(carol.Keyed(), (Names{"alice", "bob", "carol"}));
  EXPECT_TRUE(carol.failures.empty());
}

TEST_F(RunnerTest, RemovalsWaitForTheNextRotation) {
  const ParticipantInfoUser twin = bob.PostTwin();
  alice.Admit(twin);
  alice.Admit(carol.user);
  Broadcast();
  alice.runner->RemoveParticipantByMapKey(alice.Ctx(), twin.ToMapKey(), kLeft);
  alice.runner->RemoveParticipant(alice.Ctx(), carol.user, kKicked);
  Tick(10s);
  bob.Receive(Heartbeat());
  EXPECT_EQ(bob.Keyed(), (Names{"alice", "bob", "bob", "carol"}));
  EXPECT_TRUE(alice.runner->IsQueuedForRemoval(alice.Ctx(), twin.get_participant()));

  alice.Rotate(2);
  const ParticipantInfoUser returning = carol.PostTwin();
  EXPECT_THAT([&] { alice.Admit(returning); }, ThrowsError(7004, "Kicked user rejected"));
  EXPECT_THAT(alice.rejected.All(), ElementsAre(returning.get_participant()));
  Broadcast();
  EXPECT_EQ(bob.Keyed(), (Names{"alice", "bob"}));
  EXPECT_EQ(bob.Kicked(), Names{"carol"});
  EXPECT_TRUE(bob.runner->GetLeftParticipants().at(0).CanBeHidden());
  EXPECT_THAT([&] { bob.runner->GetKeyedParticipantPKPHash(bob.Ctx(), twin.get_participant()); },
              ThrowsError(1, ExtCode::kParticipantDeviceKey));
}

TEST_F(RunnerTest, WhoeverIsGivenTheKeyWhilePendingAsLeftStaysKeyed) {
  alice.runner->RemoveParticipant(alice.Ctx(), bob.user, kLeft);
  alice.Rotate(2);
  alice.Admit(bob.user);
  Broadcast();
  EXPECT_EQ(bob.Keyed(), (Names{"alice", "bob"}));
  EXPECT_EQ(bob.Left(), Names{});
}

TEST_F(RunnerTest, ManyChangesAreSplitOverLinks) {
  EXPECT_EQ(SplitChanges(102, 120), (LinkSizes{{0, 21}, {1, 99}, {101, 0}}));
  EXPECT_EQ(bob.Keyed().size(), 104u);
  EXPECT_EQ(bob.Left().size(), 120u);
}

TEST_F(RunnerTest, OnlyMembersOvershootALinksHundredEntries) {
  EXPECT_EQ(SplitChanges(100, 5), (LinkSizes{{0, 5}, {100, 0}}));
  EXPECT_EQ(bob.Left().size(), 5u);
}

TEST_F(RunnerTest, TheTwentiethVersionRestartsTheChainAndClearsUp) {
  const ParticipantInfoUser gone = bob.PostTwin();
  alice.Admit(gone);
  Broadcast();
  alice.runner->RemoveParticipant(alice.Ctx(), gone, kLeft);
  alice.Rotate(2);
  Broadcast();
  while (Heartbeat().data().v() < 19) {
    Lock(alice, false);
    bob.Receive(Heartbeat());
  }
  const std::vector<client::LPLChainLink> old_chain = Chain();
  EXPECT_EQ(old_chain.size(), 19u);
  EXPECT_FALSE(Value(KeyPackKey(gone)).empty());

  alice.Admit(carol.user);
  Broadcast();
  EXPECT_EQ(Chain().size(), 1u);
  for (const auto& link : old_chain)
    EXPECT_TRUE(Value(lpl::linkKey(lpl::createTail(link))).empty());
  EXPECT_TRUE(Value(KeyPackKey(gone)).empty());

  carol.Follow(alice);
  for (const ListMember* follower : {&bob, &carol}) {
    EXPECT_EQ(follower->Keyed(), (Names{"alice", "bob", "carol"}));
    EXPECT_EQ(follower->Left(), Names{"bob"});
  }
}

TEST_F(RunnerTest, AProfileUpdateReachesTheFollowers) {
  MeetingParticipant renamed = bob.me;
  renamed.profile.user_name = "Robert";
  ParticipantInfoUser user = bob.user;
  user.set_participant(renamed);
  alice.runner->OnParticipantProfileUpdate(alice.Ctx(), user);
  Broadcast();
  EXPECT_EQ(bob.runner->GetKeyedParticipants().at(1).get_participant().profile, renamed.profile);
  EXPECT_THAT([&] { alice.runner->OnParticipantProfileUpdate(alice.Ctx(), carol.user); },
              ThrowsError(2, "participant not found"));
}

TEST_F(RunnerTest, ReturningWithAnotherKeyLeavesOnePseudonymousEntry) {
  const auto check = [&](const ParticipantInfoUser& user) {
    return alice.runner->CheckDeviceKeyAndAddLeftEntry(alice.Ctx(), user);
  };
  alice.runner->RemoveParticipant(alice.Ctx(), carol.user, kLeft);
  alice.Rotate(2);
  ParticipantInfoUser returning = carol.PostTwin();
  EXPECT_FALSE(check(returning));
  returning.set_device_public_key_hex(bob.user.get_device_public_key_hex());
  EXPECT_TRUE(check(returning));
  EXPECT_FALSE(check(returning));

  Broadcast();
  const std::vector<ParticipantInfoUser> left = bob.runner->GetLeftParticipants();
  ASSERT_EQ(NamesOf(left), (Names{"carol", "carol"}));
  EXPECT_EQ(left[1].get_device_public_key_hex(), returning.get_device_public_key_hex());
  EXPECT_NE(left[1].get_meeting_uid(), returning.get_meeting_uid());
  EXPECT_NE(left[1].get_device_id(), returning.get_device_id());

  ParticipantInfoUser impostor = bob.user;
  impostor.set_participant({.muid = carol.me.muid, .unique_uid = 77});
  EXPECT_TRUE(check(impostor));
}

// The host side hands the Runner a leaver whose key pack it can no longer read as the user id that
// the list knows and the participant, without a device key. The list itself holds the leaver's key,
// and that is the key which the leave must keep: on the list that every follower takes, in a locked
// meeting that admits whoever comes back on a device that has left, and in the history that tells
// a device that returns with another key from one that returns with its own.
TEST_F(RunnerTest, ALeaverWhosePackIsGoneKeepsTheKeyTheListHolds) {
  alice.Admit(carol.user);
  Broadcast();
  const ParticipantInfoUser keyless(
      {.uid = carol.user.get_uid(), .participant = carol.user.get_participant()});
  alice.runner->RemoveParticipant(alice.Ctx(), keyless, kLeft);
  alice.Rotate(2);
  Broadcast();
  ASSERT_EQ(bob.Left(), Names{"carol"});
  EXPECT_EQ(bob.runner->GetLeftParticipants().at(0).get_device_public_key_hex(),
            carol.user.get_device_public_key_hex());

  Lock(alice, true);
  const ParticipantInfoUser returning = carol.PostTwin();
  EXPECT_NO_THROW(alice.Admit(returning)) << "the device that left is no stranger";
  EXPECT_FALSE(alice.runner->CheckDeviceKeyAndAddLeftEntry(alice.Ctx(), returning))
      << "Carol is back with the key she left with";
}

// A participant's name is what the host passes on from the board, as long as the board likes, and
// the lists count it within their bytes' bound. One participant kicked, or leaving, under a name
// of a mebibyte pushes nobody else off that list: the user kicked before stays out, from another
// device too, and a leader that joined after the first leave still sees that leaver as gone
// (JoinedMeeting::hasDeparted asks the list), so it boxes the leaver no seed if the board shows
// its key pack again.
TEST_F(RunnerTest, OneLongNameMakesTheListsForgetNoOtherKickOrLeave) {
  ListMember& dave = NewMember("dave");
  ListMember& erin = NewMember("erin");
  alice.Admit(carol.user);
  alice.Admit(dave.user);
  Broadcast();
  alice.runner->RemoveParticipant(alice.Ctx(), carol.user, kKicked);
  alice.runner->RemoveParticipant(alice.Ctx(), dave.user, kLeft);
  alice.Rotate(2);
  Broadcast();
  ASSERT_EQ(bob.Kicked(), Names{"carol"});
  ASSERT_EQ(bob.Left(), Names{"dave"});

  const ParticipantProfile loud{.user_name = std::string(lpl::State::max_past_bytes, 'x')};
  const ParticipantInfoUser loud_leaver = dave.PostTwin(loud);
  alice.Admit(loud_leaver);
  Broadcast();
  alice.runner->RemoveParticipant(alice.Ctx(), erin.PostTwin(loud), kKicked);
  alice.runner->RemoveParticipant(alice.Ctx(), loud_leaver, kLeft);
  alice.Rotate(3);
  Broadcast();
  EXPECT_EQ(bob.Kicked(), (Names{"carol", "erin"}));
  EXPECT_EQ(bob.Left(), (Names{"dave", "dave"}));
  EXPECT_TRUE(bob.runner->IsListedAsLeft(bob.Ctx(), dave.user.get_participant()));
  EXPECT_THAT([&] { alice.Admit(carol.PostTwin()); }, ThrowsError(7004, "Kicked user rejected"));
}

// The leader writes a participant's name into its links as the host passes it on from the board,
// and a follower refuses a link that inflates to more than lpl::kMaxLinkSize. One name that long,
// which deflates to a few KiB, spoils no link: the followers go on taking the list, and nobody's
// heartbeats fail.
TEST_F(RunnerTest, ALongNameSpoilsNoLinkForTheFollowers) {
  const ParticipantProfile loud{.user_name = std::string(lpl::kMaxLinkSize, 'x')};
  alice.Admit(carol.PostTwin(loud));
  for (int heartbeat = 0; heartbeat < 12; ++heartbeat) {
    Tick(10s);
    bob.Receive(Heartbeat());
  }
  EXPECT_EQ(bob.Keyed(), (Names{"alice", "bob", "carol"}));
  const std::vector<ListMember::Failure> failures = bob.failures.All();
  EXPECT_TRUE(failures.empty()) << failures.back().text;
}

TEST_F(RunnerTest, ASplitViewNeedsItsRoomSystem) {
  alice.Admit(carol.PostTwin({.user_name = "", .options = ParticipantProfile::kRoomWithSplitView}));
  Broadcast();
  const ParticipantProfile view{.user_name = "", .options = ParticipantProfile::kSplitView};
  EXPECT_FALSE(alice.runner->CheckDeviceKeyAndAddLeftEntry(alice.Ctx(), carol.PostTwin(view)));
  EXPECT_TRUE(alice.runner->CheckDeviceKeyAndAddLeftEntry(alice.Ctx(), bob.PostTwin(view)));
}

// Broadcasts that fail.

TEST_F(RunnerTest, AKeyPackThatIsLateOnlyDelaysTheBroadcast) {
  const Bytes pack = Value(KeyPackKey(carol.user));
  DeleteValue(KeyPackKey(carol.user));
  alice.Admit(carol.user);
  const uint32_t t = Heartbeat().data().t();
  Tick();
  EXPECT_EQ(Heartbeat().data().t(), t);

  SetValue(KeyPackKey(carol.user), pack);
  Broadcast();
  EXPECT_EQ(Chain().size(), 1u);
  EXPECT_EQ(bob.Keyed(), (Names{"alice", "bob", "carol"}));
}

TEST_F(RunnerTest, AMemberWhoseKeyPackFailsTwiceIsListedAsLeft) {
  DeleteValue(KeyPackKey(carol.user));
  alice.Admit(carol.user);
  alice.Admit(bob.PostTwin());
  Tick();
  Broadcast();
  EXPECT_EQ(bob.Keyed(), (Names{"alice", "bob", "bob"}));
  EXPECT_EQ(bob.Left(), Names{"carol"});
}

TEST_F(RunnerTest, AFailedFirstBootstrapIsMadeGoodByTheNextBroadcast) {
  const Bytes pack = Value(KeyPackKey(carol.user));
  DeleteValue(KeyPackKey(carol.user));
  carol.Follow(carol, &alice);
  EXPECT_FALSE(carol.runner->GetBootstrapStatus().IsResolved());

  SetValue(KeyPackKey(carol.user), pack);
  bob.Follow(carol, &alice);
  Broadcast();
  EXPECT_TRUE(carol.runner->GetBootstrapStatus().HasValue(carol.Ctx()));
  EXPECT_EQ(bob.Keyed(), (Names{"alice", "bob", "carol"}));
}

TEST_F(RunnerTest, ALostWriteIsRepeatedBeforeTheHeartbeatNamesIt) {
  std::vector<std::string> writes;
  on_write = [&](const std::string& key) {
    writes.push_back(key.substr(0, 3));
    return writes.size() % 2 == 0;
  };
  alice.Admit(carol.user);
  Broadcast();
  EXPECT_THAT(writes, ElementsAre("lpl", "lpl", "hb", "hb"));
  EXPECT_TRUE(alice.client.app.HasLogged("name: hb index: 1 pass: 3"));
  EXPECT_EQ(bob.Keyed(), (Names{"alice", "bob", "carol"}));
}

// The host stores the heartbeat and still reports a failure, and no echo of it comes: the leader
// finds its own stored and goes on, instead of posting over the one before for as long as it leads.
TEST_F(RunnerTest, AHeartbeatStoredDespiteAnErrorIsPostedOnce) {
  int posts = 0;
  on_write = [&](const std::string& key) {
    if (key != lpl::kHeartbeatKey || ++posts < 4) return true;
    // Only a leader change ends what would go on for good.
    alice.runner->OnLeaderChange(alice.Ctx(), {bob.as_leader, alice.as_leader});
    return false;
  };
  on_stored = [&](const std::string& key) { return key != lpl::kHeartbeatKey || posts > 1; };
  alice.Admit(carol.user);
  Tick();
  EXPECT_EQ(posts, 1);
  bob.Receive(Heartbeat());
  EXPECT_EQ(bob.Keyed(), (Names{"alice", "bob", "carol"}));

  alice.Admit(alice.PostTwin());
  Broadcast();
  EXPECT_EQ(posts, 2);
  EXPECT_EQ(bob.Keyed(), (Names{"alice", "alice", "bob", "carol"}));
}

TEST_F(RunnerTest, ADemotedLeaderStopsPostingAndForgetsWhatNobodySaw) {
  alice.Admit(carol.user);
  on_write = [&](const std::string&) {
    alice.runner->OnLeaderChange(alice.Ctx(), {bob.as_leader, alice.as_leader});
    return false;
  };
  Tick();
  on_write = nullptr;
  bob.Follow(bob, &alice);
  alice.Receive(Heartbeat());
  EXPECT_EQ(alice.Keyed(), (Names{"alice", "bob"}));

  bob.Admit(bob.PostTwin());
  Tick();
  alice.Receive(Heartbeat());
  EXPECT_EQ(alice.Keyed(), (Names{"alice", "bob", "bob"}));
}

TEST_F(RunnerTest, TheMainThreadIsServedWhileAPassWaitsForIt) {
  Gate gate;
  on_read = [&](const std::string&) { gate.Pass(); };
  alice.Admit(carol.user);
  clock.Advance(2s);
  gate.reached.Await();

  const ContextPtr main = Context::NewMainThreadContext(alice.Ctx());
  EXPECT_EQ(alice.runner->GetKeyedParticipantPKPHash(main, bob.me).toMeetingValueKey(),
            KeyPackKey(bob.user));
  EXPECT_TRUE(alice.runner->ShouldRekeyOnRosterChange());
  EXPECT_EQ(alice.Keyed(), (Names{"alice", "bob"}));
  gate.opened.Set();
  alice.Settle();
}

// Leader changes.

TEST_F(RunnerTest, ANewLeaderAdoptsTheListAndDeletesTheOldChain) {
  const std::vector<client::LPLChainLink> old_chain = Chain();
  carol.Follow(carol, &alice);
  EXPECT_EQ(Chain().size(), 1u);
  for (const auto& link : old_chain)
    EXPECT_TRUE(Value(lpl::linkKey(lpl::createTail(link))).empty());

  // The heartbeat may come before the news of its signer, or after it.
  alice.Receive(Heartbeat());
  alice.Follow(carol, &alice);
  bob.Follow(carol, &alice);
  bob.Receive(Heartbeat());
  for (const ListMember* member : {&alice, &bob, &carol}) {
    EXPECT_EQ(member->Keyed(), (Names{"alice", "bob", "carol"}));
    EXPECT_EQ(member->runner->GetMkSeqno(), 1u);
  }
}

// The new leader's first heartbeat fails against the leader that the follower knows. It is the one
// that the follower starts from once it is told, and the one that the next heartbeat follows.
TEST_F(RunnerTest, AFollowerTakesANewLeadersHeartbeatThatCameBeforeTheNews) {
  carol.Follow(carol, &alice);
  alice.Follow(carol, &alice);
  bob.Receive(Heartbeat());
  EXPECT_EQ(bob.Keyed(), (Names{"alice", "bob"}));
  bob.Follow(carol, &alice);
  EXPECT_EQ(bob.Keyed(), (Names{"alice", "bob", "carol"}));

  carol.Rotate(2);
  bob.Rotate(2);
  Tick(10s);
  bob.Receive(Heartbeat());
  EXPECT_EQ(bob.runner->GetMkSeqno(), 2u);
  EXPECT_THAT(bob.rotations.All(), ElementsAre(2));
}

// Alice, on her way out, boxes Bob alone a generation far above the list, which no heartbeat of
// hers names. Carol's lists, which count from what Carol knows, still reach him.
TEST_F(RunnerTest, AnUnconfirmedSeedOfThePreviousLeaderHoldsNoLaterListBack) {
  bob.Rotate(40);
  carol.Follow(carol, &alice);
  bob.Follow(carol, &alice);
  bob.Receive(Heartbeat());
  carol.Rotate(2);
  bob.Rotate(2);
  Tick(10s);
  bob.Receive(Heartbeat());
  EXPECT_EQ(bob.runner->GetMkSeqno(), 2u);
  EXPECT_THAT(bob.rotations.All(), ElementsAre(2));
}

TEST_F(RunnerTest, ANewLeaderStartsAgainIfTheOldOneHasPostedOnceMore) {
  alice.Admit(carol.user);
  Tick();
  const client::LPLHeartbeat unseen = Heartbeat();
  const ParticipantInfoUser newcomer = alice.PostTwin();
  bool has_heard = false;
  on_write = [&](const std::string& key) {
    if (key == "hb" && !std::exchange(has_heard, true)) {
      bob.Admit(newcomer);
      bob.runner->OnLPLHeartbeat(bob.Ctx(), unseen);
    }
    return true;
  };
  bob.Follow(bob, &alice);
  EXPECT_TRUE(bob.client.app.HasLogged("heartbeat prev changed error"));
  EXPECT_EQ(bob.Keyed(), (Names{"alice", "alice", "bob", "carol"}));
  EXPECT_EQ(Heartbeat().data().annex_1().prev_heartbeat_hash(), ToString(woofSha256(unseen)));
}

TEST_F(RunnerTest, ANewLeaderJudgesByHeartbeatsThatItHadNotYetVerified) {
  alice.runner->RemoveParticipant(alice.Ctx(), carol.user, kKicked);
  alice.Rotate(2);
  Tick();

  Gate gate;
  bob.timers.ScheduleTask(
      bob.Ctx(), [&](const ContextPtr&) { gate.Pass(); }, 0ms);
  gate.reached.Await();
  bob.runner->OnLPLHeartbeat(bob.Ctx(), Heartbeat());
  bob.runner->OnLeaderChange(bob.Ctx(), {bob.as_leader, alice.as_leader});
  auto rekey = std::async(std::launch::async, [&] {
    bob.Rotate(3);
    bob.Admit(carol.user);
  });
  EXPECT_EQ(rekey.wait_for(50ms), std::future_status::timeout);
  gate.opened.Set();

  EXPECT_THAT([&] { rekey.get(); }, ThrowsError(7004, "Kicked user rejected"));
  EXPECT_THAT(bob.rotations.All(), ElementsAre(3));
}

TEST_F(RunnerTest, AFollowerQueuesABoundedNumberOfHeartbeats) {
  Gate gate;
  bob.timers.ScheduleTask(
      bob.Ctx(), [&](const ContextPtr&) { gate.Pass(); }, 0ms);
  gate.reached.Await();
  const client::LPLHeartbeat hb = Heartbeat();
  for (int copy = 0; copy < 1000; ++copy) bob.runner->OnLPLHeartbeat(bob.Ctx(), hb);
  EXPECT_EQ(bob.runner->NumQueuedHeartbeats(), 64u);
  gate.opened.Set();
  bob.Settle();
  EXPECT_EQ(bob.runner->NumQueuedHeartbeats(), 0u);
}

// A follower whose worker is busy, or that has not yet been told who leads, queues heartbeats up
// to a megabyte: the board's of a quarter megabyte each push out neither each other beyond that
// nor the honest one that came before them, which the follower goes on to apply.
TEST_F(RunnerTest, AFollowerQueuesABoundedNumberOfBytesOfHeartbeats) {
  alice.Admit(carol.user);
  Tick();
  const client::LPLHeartbeat honest = Heartbeat();
  Gate gate;
  bob.timers.ScheduleTask(
      bob.Ctx(), [&](const ContextPtr&) { gate.Pass(); }, 0ms);
  gate.reached.Await();
  client::LPLHeartbeat junk = honest;
  const size_t before = HeapBytes();
  bob.runner->OnLPLHeartbeat(bob.Ctx(), honest);
  for (int copy = 0; copy < 63; ++copy) {
    junk.mutable_signature()->assign(kMiB / 4, static_cast<char>(copy));
    bob.runner->OnLPLHeartbeat(bob.Ctx(), junk);
  }
  const size_t held = HeapBytes() - std::min(before, HeapBytes());
  EXPECT_EQ(bob.runner->NumQueuedHeartbeats(), 4u);
  gate.opened.Set();
  bob.Settle();
  EXPECT_LT(held, 8 * kMiB) << held / kMiB << " MiB held by 63 queued heartbeats of 256 KiB";
  EXPECT_EQ(bob.Keyed(), (Names{"alice", "bob", "carol"}));
}

// The same with junk of honest size, which the count bound meets first: 64 small heartbeats that
// anybody can post after the honest one push it out of the queue no more than large ones do.
TEST_F(RunnerTest, JunkOfHonestSizePushesOutNoHonestHeartbeat) {
  alice.Admit(carol.user);
  Tick();
  const client::LPLHeartbeat honest = Heartbeat();
  Gate gate;
  bob.timers.ScheduleTask(
      bob.Ctx(), [&](const ContextPtr&) { gate.Pass(); }, 0ms);
  gate.reached.Await();
  client::LPLHeartbeat junk = honest;
  bob.runner->OnLPLHeartbeat(bob.Ctx(), honest);
  for (int copy = 0; copy < 64; ++copy) {
    junk.mutable_signature()->assign(64, static_cast<char>(copy));
    bob.runner->OnLPLHeartbeat(bob.Ctx(), junk);
  }
  gate.opened.Set();
  bob.Settle();
  EXPECT_EQ(bob.Keyed(), (Names{"alice", "bob", "carol"}));
}

// Bob's pass is held while junk fills his queue, and the one that he drops is stored; Alice chains
// her next over it. Were that predecessor unknown to Bob, he would refuse her heartbeat, and a
// burst before each of hers would keep him from following at all.
TEST_F(RunnerTest, AJunkHeartbeatDroppedFromAFullQueueStaysAPossiblePredecessor) {
  Tick(10s);  // Bob sees two heartbeats that fit together, and may miss none after.
  bob.Receive(Heartbeat());
  const client::LPLHeartbeat honest = Heartbeat();
  Gate gate;
  bob.timers.ScheduleTask(
      bob.Ctx(), [&](const ContextPtr&) { gate.Pass(); }, 0ms);
  gate.reached.Await();
  client::LPLHeartbeat junk = honest;
  junk.mutable_data()->set_t(honest.data().t() + 1);
  junk.mutable_data()->mutable_annex_1()->set_prev_heartbeat_hash(ToString(woofSha256(honest)));
  for (int copy = 0; copy <= 64; ++copy) {
    junk.mutable_signature()->assign(64, static_cast<char>(copy));
    bob.runner->OnLPLHeartbeat(bob.Ctx(), junk);
  }
  SetValue(lpl::kHeartbeatKey, protoSerializeToBytes(junk));
  alice.Receive(junk);
  gate.opened.Set();
  bob.Settle();

  alice.Admit(carol.user);
  Tick(10s);
  EXPECT_EQ(Heartbeat().data().annex_1().prev_heartbeat_hash(), ToString(woofSha256(junk)));
  bob.Receive(Heartbeat());
  EXPECT_EQ(bob.Keyed(), (Names{"alice", "bob", "carol"}));
}

// A participant who leaves and joins again under a new unique id, as often as it likes, costs a
// follower, or the leader, no more than the list that names it: of the key packs that lists have
// named keyed, each remembers where those of the participants still listed are stored, keyed or
// past.
TEST_F(RunnerTest, AFollowerKeepsTheKeyPacksOfNoMoreThanItsListNames) {
  constexpr int kRounds = 20;
  constexpr int kComebacksPerRound = 50;
  uint32_t generation = 2;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<ParticipantInfoUser> comebacks;
    for (int i = 0; i < kComebacksPerRound; ++i)
      alice.Admit(comebacks.emplace_back(carol.PostTwin()));
    Broadcast();
    for (const ParticipantInfoUser& gone : comebacks) {
      alice.runner->RemoveParticipant(alice.Ctx(), gone, kLeft);
    }
    alice.Rotate(generation++);
    Broadcast();
  }
  const size_t listed =
      bob.runner->GetKeyedParticipants().size() + bob.runner->GetLeftParticipants().size();
  EXPECT_LE(bob.runner->NumKeyPackKeys(), listed)
      << kRounds * kComebacksPerRound << " comebacks, " << listed << " listed";
  EXPECT_LE(alice.runner->NumKeyPackKeys(), listed) << "by the leader";
}

TEST_F(RunnerTest, AKickedLeaderNeverBootstraps) {
  alice.runner->RemoveParticipant(alice.Ctx(), carol.user, kKicked);
  alice.Rotate(2);
  Tick();
  // Her bootstrap as a follower finds nothing, and the next heartbeat brings the list.
  const client::LPLHeartbeat hb = Heartbeat();
  DeleteValue("hb");
  carol.Follow(alice);
  SetValue("hb", protoSerializeToBytes(hb));
  carol.Receive(hb);

  carol.Follow(carol, &alice);
  EXPECT_THAT(carol.rejected.All(), ElementsAre(carol.me));
  clock.Advance(2s);
  carol.Settle();
  EXPECT_EQ(Heartbeat().leader_pkp_hash(), carol.user.get_pkp_hash());
  EXPECT_FALSE(carol.runner->GetBootstrapStatus().IsResolved());

  carol.runner->Shutdown();
  EXPECT_THAT([&] { carol.runner->GetBootstrapStatus().WaitForResolveAndGet(carol.Ctx()); },
              ThrowsError(1, ExtCode::kBootstrapShutdown));
}

TEST_F(RunnerTest, ALeaderDoesNotLeadUnderAnotherKey) {
  bob.as_leader.signing_key = carol.as_leader.signing_key;
  bob.Follow(bob, &alice);
  EXPECT_TRUE(bob.client.app.HasLogged("we are leader, but our key is not on li_"));
  EXPECT_EQ(Heartbeat().leader_pkp_hash(), alice.user.get_pkp_hash());
}

// The lock.

TEST_F(RunnerTest, ALockedMeetingTakesNoStrangerAsMemberOrLeader) {
  Lock(alice, true);
  bob.Receive(Heartbeat());
  alice.Admit(bob.PostTwin());
  EXPECT_THROW(alice.Admit(carol.user), MeetingLockRejectionError);

  const BulletinBoardItem item = checkAndStripVersion(alice.private_posts.Entries().at(0));
  EXPECT_EQ(item.type, "mlr");
  const Bytes material = {0xa2, 0x01, 0xa0, 0x02, 0xf5};
  alice.client.device_key->Verify(
      labels::kSigMeetingLockRejection, wexabox::sha256::sha256(material),
      SignatureFromField(ParseProtoOrThrow<client::MeetingLockRejection>(item.data).sig()));

  bob.Follow(carol, &alice);
  EXPECT_THAT(bob.failures.All().at(0).reasons,
              ElementsAre(HeartbeatFailureServerReason::kLeaderChange));
}

TEST_F(RunnerTest, ALockRequestCountsFromAKeyedCohostAndForOneTail) {
  const auto handle = [&](const ListMember& author, const ListMember& poster) {
    alice.runner->HandleMeetingLockRequest(
        alice.Ctx(), author.user,
        ParseProtoOrThrow<client::MeetingLockRequest>(
            checkAndStripVersion(poster.private_posts.Entries().back()).data));
    alice.Settle();
  };
  Lock(bob, true);
  EXPECT_TRUE(bob.private_posts.Entries().empty());

  cohosts = {bob.me, carol.me};
  carol.Follow(alice);
  Lock(bob, true);
  Lock(carol, true);
  EXPECT_THAT([&] { handle(carol, carol); }, ThrowsError(1, ExtCode::kNotCoHost));
  EXPECT_THROW(handle(bob, carol), wexabox::CryptoException);
  cohosts.clear();
  EXPECT_THAT([&] { handle(bob, bob); }, ThrowsError(1, ExtCode::kNotCoHost));
  cohosts = {bob.me};

  alice.Admit(bob.PostTwin());
  Broadcast();
  EXPECT_THROW(handle(bob, bob), wexabox::CryptoException);
  EXPECT_FALSE(IsLocked());

  Tick(10s);
  ASSERT_EQ(bob.private_posts.Entries().size(), 2u);
  handle(bob, bob);
  EXPECT_TRUE(IsLocked());
}

TEST_F(RunnerTest, TheServerCanLockTheListButNotUnlockIt) {
  cohosts = {alice.me, bob.me};
  alice.runner->OnServerMeetingLockChanged(alice.Ctx(), true);
  alice.Settle();
  EXPECT_TRUE(IsLocked());
  EXPECT_TRUE(alice.lock_reports.empty());
  bob.Receive(Heartbeat());

  alice.runner->OnServerMeetingLockChanged(alice.Ctx(), false);
  Tick(10s);
  EXPECT_TRUE(IsLocked());
  EXPECT_THAT(alice.lock_reports.All(), ElementsAre(true));
  EXPECT_TRUE(bob.lock_reports.empty());

  cohosts.erase(alice.me);
  Tick(10s);
  EXPECT_THAT(bob.lock_reports.All(), ElementsAre(true));
}

TEST_F(RunnerTest, DroppingAnEmptyAnnexDoesNotHideAnUnlock) {
  while (Heartbeat().data().v() < 19) {
    Lock(alice, true);
    bob.Receive(Heartbeat());
  }
  Lock(alice, false);
  client::LPLChainLink link = Chain().at(0);
  link.mutable_state()->clear_annex_1();
  StoreLink(lpl::createTail(link), link);
  bob.Receive(Heartbeat());
  Tick();
  EXPECT_FALSE(bob.reports.All().back().is_locked);
}

TEST(BreakoutRoomList, HoldsOnlyDevicesOfTheMainMeeting) {
  ListMeeting room(MeetingType::kBreakoutRoom);
  ListMember& alice = room.NewMember("alice");
  ListMember& bob = room.NewMember("bob");
  ListMember& mallory = room.NewMember("mallory");
  alice.main_meeting = bob.main_meeting = {alice.user, bob.user};
  alice.Follow(alice);
  bob.Follow(alice);

  // Nobody is given the key before the main meeting shows them. The leader holds it anyway.
  EXPECT_THROW(alice.Admit(mallory.user), lpl::NotInMainMeetingError);
  alice.main_meeting = {bob.user};
  alice.Admit(alice.user);
  alice.main_meeting = {alice.user, bob.user};
  alice.Admit(bob.user);
  room.Tick();
  bob.Receive(room.Heartbeat());
  EXPECT_EQ(bob.Keyed(), (Names{"alice", "bob"}));

  // Whoever leaves the main meeting spoils the room's list until the room lets them go too.
  alice.main_meeting = {alice.user};
  room.Tick(10s);
  EXPECT_TRUE(alice.client.app.HasLogged("user not in bo master meeting"));
  const uint32_t t = room.Heartbeat().data().t();
  alice.runner->RemoveParticipant(alice.Ctx(), bob.user, kLeft);
  alice.Rotate(1);
  room.Tick();
  EXPECT_EQ(room.Heartbeat().data().t(), t + 1);
  EXPECT_EQ(alice.Left(), Names{"bob"});
}

// Guests make their own device keys, and grinding some thousands of them puts a key in whichever
// bucket one likes. A breakout room looks each of its guests up among the main meeting's keys.
TEST(BreakoutRoomList, DeviceKeysChosenToShareABucketDoNot) {
  constexpr size_t kGuests = 300;
  const auto candidate = [](size_t i) { return StrCat("device-key-", i); };
  std::vector<std::string> honest;
  honest.reserve(kGuests);
  for (size_t i = 0; i < kGuests; ++i) honest.push_back(candidate(i));
  const size_t buckets = lpl::MainMeetingKeys(honest.begin(), honest.end()).bucket_count();

  const std::vector<std::string> chosen =
      KeysSharingABucket<std::string>(kGuests, buckets, candidate);
  const lpl::MainMeetingKeys keys(chosen.begin(), chosen.end());
  ASSERT_EQ(keys.bucket_count(), buckets);
  EXPECT_LT(LongestBucket(keys), kLongestBucketByChance);
}

TEST_F(RunnerTest, TheSyncerForcesARekeyWhenAKeyPackHasLeftTheBoard) {
  struct Rekeyer : IRekeyer {
    void Rekey(const ContextPtr&) override { ++count; }
    std::atomic<int> count = 0;
  } rekeyer;
  const auto controller = std::make_shared<RekeyController>(
      alice.Ctx(), &alice.client.gctx, &alice.timers, desc, &rekeyer, alice.runner.get());
  LeftListSyncer syncer(&alice.client.gctx, alice.Ctx(), &alice, desc, alice.me, &alice.timers,
                        alice.runner.get(), controller.get());
  bob.PostTwin();
  Tick(10s);
  EXPECT_EQ(rekeyer.count, 0);

  off_the_board = {bob.me};
  Tick(10s);
  EXPECT_EQ(rekeyer.count, 1);
  for (int notice = 0; notice < 2; ++notice) {
    syncer.OnBulletinBoardPKPsReady(alice.Ctx());
    alice.Settle();
    EXPECT_EQ(rekeyer.count, 2);
  }
}

}  // namespace
}  // namespace orvane::test
