// What a follower makes of heartbeats and links that the meeting server, or the leader itself, has
// tampered with.

#include <gmock/gmock.h>

#include "core/compression.h"
#include "core/proto_util.h"
#include "crypto/signing.h"
#include "crypto/woof_hasher.h"
#include "meeting/keying/annex.h"
#include "meeting/lpl/link.h"
#include "testing/keying/list_meeting.h"
#include "testing/runtime/heap.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using client::LPLChainLink;
using client::LPLHeartbeat;
using Reason = HeartbeatFailureServerReason;

// Alice leads and has just admitted Carol, in the last of three links. Bob has seen everything but
// that last heartbeat, `hb`. Mallory has a valid key pack and has never been admitted.
struct Scene : ListMeeting {
  Scene() {
    alice.Follow(alice);
    bob.Follow(alice);
    first_hb = Heartbeat();
    alice.Admit(bob.user);
    alice.Rotate(4);
    bob.Rotate(4);
    Tick();
    bob.Receive(previous_hb = Heartbeat());

    alice.Admit(carol.user);
    Tick();
    hb = Heartbeat();
    chain = Chain();
  }

  void Sign(const ListMember& signer, const MeetingDesc& for_meeting,
            const lpl::LeaderInfo* as_leader = nullptr) {
    SetAnnexHash(*hb.mutable_data());
    hb.set_signature(lpl::signHeartbeat(*signer.client.device_key, for_meeting,
                                        as_leader ? *as_leader : alice.as_leader, hb.data())
                         .to_string());
  }
  void SignAsLeader() { Sign(alice, desc); }

  // Bob is told that `leader` leads now, and is sent a heartbeat of it that names no link.
  void HandOverWithoutLinks(ListMember& leader) {
    bob.Follow(leader, &alice);
    hb = previous_hb;
    data().mutable_tail()->clear_hash();
    data().set_t(previous_hb.data().t() + 1);
    data().set_mk_seqno(5);
    annex().set_prev_heartbeat_hash(ToString(woofSha256(previous_hb)));
    hb.set_leader_pkp_hash(leader.user.get_pkp_hash());
    Sign(leader, desc, &leader.as_leader);
  }

  client::LPLHeartbeatData& data() { return *hb.mutable_data(); }
  client::LPLHeartbeatDataAnnex1& annex() { return *data().mutable_annex_1(); }

  // Rewrites a stored link under its old name.
  void Edit(LPLChainLink link, const std::function<void(LPLChainLink&)>& edit) {
    const std::string tail = lpl::createTail(link);
    edit(link);
    StoreLink(tail, link);
  }

  // The leader itself appends a link.
  void Append(const std::function<void(client::LPLState&)>& fill) {
    LPLChainLink link;
    link.mutable_prev()->set_hash(data().tail().hash());
    link.mutable_state()->mutable_annex_1()->set_prev_link_hash(link.prev().hash());
    SetAnnexHash(*link.mutable_state());
    fill(*link.mutable_state());
    Announce(link);
  }
  void Announce(const LPLChainLink& link) {
    StoreLink(lpl::createTail(link), link);
    data().mutable_tail()->set_hash(lpl::createTail(link));
    SignAsLeader();
  }

  static client::LPLMember Member(const ParticipantInfoUser& user) {
    return lpl::toLPLMember(user, ParticipantKeyPacks::PKPHashForParticipantNoFetch(user));
  }

  // Hangs a link that admits Mallory before the chain's first, whose hash stays as it is.
  void Splice(const std::function<void(client::LPLState&)>& hide_start) {
    LPLChainLink forged;
    *forged.mutable_state()->add_keyed() = Member(mallory.user);
    StoreLink(lpl::createTail(forged), forged);
    Edit(chain.back(), [&](LPLChainLink& link) {
      link.mutable_prev()->set_hash(lpl::createTail(forged));
      hide_start(*link.mutable_state());
      EXPECT_EQ(lpl::createTail(link), lpl::createTail(chain.back()));
    });
  }

  // A Runner tells its reasons only when it gives up, so this drives it there. Without an earlier
  // failure the first is a missed heartbeat.
  Reason FirstFailure(ListMember& follower) {
    alice.runner->Shutdown();
    Tick(100s);
    for (int i = 0; i < 10 && follower.failures.empty(); ++i) follower.Receive({});
    return follower.failures.All().at(0).reasons.at(0);
  }

  ListMember& alice = NewMember("alice");
  ListMember& bob = NewMember("bob");
  ListMember& carol = NewMember("carol");
  ListMember& mallory = NewMember("mallory");
  LPLHeartbeat first_hb, previous_hb, hb;
  std::vector<LPLChainLink> chain;
};

struct Attack {
  const char* name;
  Reason reason;
  void (*tamper)(Scene&);
};

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

TEST(ListAttacks, TheSceneIsAcceptedWhenLeftAlone) {
  Scene s;
  s.Append([](client::LPLState&) {});
  s.SetValue("hb", protoSerializeToBytes(s.hb));
  s.bob.Receive(s.hb);
  s.carol.Follow(s.alice);
  EXPECT_EQ(s.bob.Keyed(), (Names{"alice", "bob", "carol"}));
  EXPECT_EQ(s.carol.Keyed(), s.bob.Keyed());
  EXPECT_EQ(s.FirstFailure(s.bob), Reason::kMissedHeartbeat);
}

const Attack kHeartbeatAttacks[] = {
    {"LastReplayed", Reason::kFollowerCounter, [](Scene& s) { s.hb = s.previous_hb; }},
    {"FirstReplayed", Reason::kPreviousHeartbeatHash, [](Scene& s) { s.hb = s.first_hb; }},
    {"OneWithheld", Reason::kPreviousHeartbeatHash,
     [](Scene& s) {
       s.alice.runner->SetMeetingLock(s.alice.Ctx(), true);
       s.alice.Settle();
       s.hb = s.Heartbeat();
     }},
    {"CounterEdited", Reason::kOther, [](Scene& s) { s.data().set_t(99); }},
    {"TailEdited", Reason::kOther,
     [](Scene& s) { s.data().mutable_tail()->set_hash(lpl::createTail(s.chain.back())); }},
    {"AnnexEdited", Reason::kHeartbeatAnnexMismatch,
     [](Scene& s) { s.annex().set_commits_to_pqc(false); }},
    {"AnnexDropped", Reason::kHeartbeatAnnexMismatch, [](Scene& s) { s.data().clear_annex_1(); }},
    {"AnnexEditedWithItsHash", Reason::kOther,
     [](Scene& s) {
       s.annex().set_commits_to_pqc(false);
       SetAnnexHash(s.data());
     }},
    {"Unsigned", Reason::kOther, [](Scene& s) { s.hb.clear_signature(); }},
    {"WrongSigner", Reason::kOther, [](Scene& s) { s.Sign(s.mallory, s.desc); }},
    {"OfAnotherMeeting", Reason::kOther,
     [](Scene& s) {
       s.Sign(s.alice, {s.desc.meeting_id, "other-uuid"});
     }},
    {"LeadersClockIsOff", Reason::kOther,
     [](Scene& s) {
       s.annex().set_monotonic_time(s.annex().monotonic_time() - 16'000'000'000);
       s.SignAsLeader();
     }},
    {"GenerationGoesBack", Reason::kKeySeqno,
     [](Scene& s) {
       s.data().set_mk_seqno(3);
       s.SignAsLeader();
     }},
    {"SeedsWithheld", Reason::kKeyInUseBehindList,
     [](Scene& s) {
       s.data().set_mk_seqno(6);
       s.SignAsLeader();
     }},
    {"ListLagsBehindSeeds", Reason::kListBehindKeyInUse, [](Scene& s) { s.bob.Rotate(6); }},
    {"UnlistedLeaderNamesNoLink", Reason::kLeaderNotKeyed,
     [](Scene& s) {
       s.bob.Rotate(5);
       s.HandOverWithoutLinks(s.mallory);
     }},
};

class HeartbeatAttack : public testing::TestWithParam<Attack> {};

TEST_P(HeartbeatAttack, LeavesTheListAsItWas) {
  Scene s;
  GetParam().tamper(s);
  s.bob.Receive(s.hb);
  EXPECT_EQ(s.bob.Keyed(), (Names{"alice", "bob"}));
  EXPECT_EQ(s.bob.runner->GetMkSeqno(), 4u);
  EXPECT_EQ(s.bob.rotations.All(), std::vector<uint32_t>{4});
  EXPECT_EQ(s.FirstFailure(s.bob), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(, HeartbeatAttack, testing::ValuesIn(kHeartbeatAttacks),
                         testing::PrintToStringParamName());

// Anybody who can post to the meeting can make a heartbeat, sign it badly or not at all, and have
// the host store it. It is refused, and the follower goes on as if it had never come: whether the
// leader's next heartbeat names the last honest one or, if the leader saw the junk as the stored
// heartbeat and chained its own over it, the junk, wherever the junk claims its place to be.
struct Forgery {
  const char* name;
  void (*spoil)(Scene&);
  bool leader_saw_it;
  bool stored = leader_saw_it;  // Else the board shows it to the leader all the same.
};

void PrintTo(const Forgery& forgery, std::ostream* out) { *out << forgery.name; }

const Forgery kForgeries[] = {
    {"Unsigned", [](Scene& s) { s.hb.clear_signature(); }, false},
    {"SignedByAnother", [](Scene& s) { s.Sign(s.mallory, s.desc); }, false},
    {"AnnexNotHashed", [](Scene& s) { s.annex().set_commits_to_pqc(false); }, false},
    {"UnsignedAndStored", [](Scene& s) { s.hb.clear_signature(); }, true},
    {"OfAnotherMeetingAndStored",
     [](Scene& s) {
       s.Sign(s.alice, {s.desc.meeting_id, "other"});
     },
     true},
    {"UnchainedAndStored",
     [](Scene& s) {
       s.annex().clear_prev_heartbeat_hash();
       s.SignAsLeader();
       s.hb.clear_signature();
     },
     true},
    {"NamingAnotherPredecessorAndStored",
     [](Scene& s) {
       s.annex().set_prev_heartbeat_hash(std::string(32, 'x'));
       s.SignAsLeader();
       s.hb.clear_signature();
     },
     true},
    {"MarkedFirstAndStored",
     [](Scene& s) {
       s.annex().clear_prev_heartbeat_hash();
       s.annex().set_is_first_heartbeat(true);
       s.SignAsLeader();
       s.hb.clear_signature();
     },
     true},
    {"AnOlderOneReplayedAndStored", [](Scene& s) { s.hb = s.previous_hb; }, true},
    {"UnsignedAndShownToTheLeaderOnly", [](Scene& s) { s.hb.clear_signature(); }, true, false},
};

class ForgedHeartbeat : public testing::TestWithParam<Forgery> {};

TEST_P(ForgedHeartbeat, BetweenTwoHonestOnesChangesNothing) {
  Scene s;
  s.bob.Receive(s.hb);
  const LPLHeartbeat last = s.hb;
  s.data().set_t(last.data().t() + 1);
  s.annex().set_prev_heartbeat_hash(ToString(woofSha256(last)));
  s.SignAsLeader();
  GetParam().spoil(s);
  const LPLHeartbeat forged = s.hb;
  if (GetParam().stored) s.SetValue("hb", protoSerializeToBytes(forged));
  if (GetParam().leader_saw_it) s.alice.Receive(forged);
  s.bob.Receive(forged);
  EXPECT_EQ(s.bob.Keyed(), (Names{"alice", "bob", "carol"}));

  s.alice.Admit(s.mallory.user);
  s.Tick(10s);
  s.Tick();  // A heartbeat that the host would not store is drafted again at the next pass.
  const LPLHeartbeat honest = s.Heartbeat();
  ASSERT_EQ(honest.data().annex_1().prev_heartbeat_hash(),
            ToString(woofSha256(GetParam().stored ? forged : last)));
  s.bob.client.app.log.Clear();  // Junk out of place is refused for that, too.
  s.bob.Receive(honest);
  EXPECT_FALSE(s.bob.client.app.HasLogged("invalid previous heartbeat hash"));
  EXPECT_EQ(s.bob.Keyed(), (Names{"alice", "bob", "carol", "mallory"}));
  s.Tick(10s);
  s.bob.Receive(s.Heartbeat());
  EXPECT_EQ(s.FirstFailure(s.bob), Reason::kMissedHeartbeat) << "the chain goes on";
}

INSTANTIATE_TEST_SUITE_P(, ForgedHeartbeat, testing::ValuesIn(kForgeries),
                         testing::PrintToStringParamName());

// Until a follower has seen two heartbeats that fit together it may miss one, and so may the
// leader: junk that names some other predecessor, stored between the first leader's first and
// second heartbeats, is what the leader's second has to follow, and it does so without starting
// the chain again.
TEST(ListAttacks, JunkBeforeTheLeadersSecondHeartbeatStallsNobody) {
  ListMeeting m;
  ListMember& alice = m.NewMember("alice");
  ListMember& bob = m.NewMember("bob");
  alice.Follow(alice);
  bob.Follow(alice);
  LPLHeartbeat forged = m.Heartbeat();
  forged.mutable_data()->set_t(forged.data().t() + 1);
  client::LPLHeartbeatDataAnnex1& annex = *forged.mutable_data()->mutable_annex_1();
  annex.set_is_first_heartbeat(false);
  annex.set_prev_heartbeat_hash(std::string(32, 'x'));
  SetAnnexHash(*forged.mutable_data());
  forged.clear_signature();
  m.SetValue("hb", protoSerializeToBytes(forged));
  alice.Receive(forged);
  bob.Receive(forged);

  alice.Admit(bob.user);
  alice.Rotate(4);
  bob.Rotate(4);
  m.Tick(10s);
  const LPLHeartbeat second = m.Heartbeat();
  EXPECT_FALSE(second.data().annex_1().is_first_heartbeat());
  bob.Receive(second);
  EXPECT_FALSE(bob.client.app.HasLogged("first heartbeat received after other heartbeats"));
  EXPECT_EQ(bob.Keyed(), (Names{"alice", "bob"}));
  m.Tick(10s);
  bob.Receive(m.Heartbeat());
  alice.runner->Shutdown();
  m.Tick(100s);
  for (int i = 0; i < 10 && bob.failures.empty(); ++i) bob.Receive({});
  EXPECT_EQ(bob.failures.All().at(0).reasons.at(0), Reason::kMissedHeartbeat)
      << "the chain goes on";
}

// Junk that is stored when a follower takes over: the follower refused it, and its own first
// heartbeat follows it all the same, since the host writes it only over the stored one. Those who
// follow go on, and one whom the board never showed the junk refuses only that first heartbeat.
void ChainOverStoredJunk(bool carol_saw_it) {
  Scene s;
  s.bob.Receive(s.hb);
  s.carol.Follow(s.alice);
  s.Tick(10s);  // Carol sees two heartbeats that fit together, and may miss none after.
  s.hb = s.Heartbeat();
  s.bob.Receive(s.hb);
  s.carol.Receive(s.hb);
  const LPLHeartbeat last = s.hb;
  s.data().set_t(last.data().t() + 1);
  s.annex().set_prev_heartbeat_hash(ToString(woofSha256(last)));
  s.hb.clear_signature();
  const LPLHeartbeat forged = s.hb;
  s.SetValue("hb", protoSerializeToBytes(forged));
  for (ListMember* member : {&s.alice, &s.bob, &s.carol}) {
    if (member != &s.carol || carol_saw_it) member->Receive(forged);
  }

  s.alice.Follow(s.bob, &s.alice);
  s.carol.Follow(s.bob, &s.alice);
  s.bob.Follow(s.bob, &s.alice);
  const LPLHeartbeat first = s.Heartbeat();
  EXPECT_EQ(first.data().annex_1().prev_heartbeat_hash(), ToString(woofSha256(forged)));
  s.carol.Receive(first);
  EXPECT_EQ(s.carol.client.app.HasLogged("invalid previous heartbeat hash"), !carol_saw_it);
  s.bob.runner->RemoveParticipant(s.bob.Ctx(), s.alice.user, {ParticipantLeftReason::kLeft});
  s.bob.Rotate(5);
  s.carol.Rotate(5);
  s.Tick(10s);
  s.carol.Receive(s.Heartbeat());
  EXPECT_EQ(s.carol.Keyed(), (Names{"bob", "carol"}));
  EXPECT_TRUE(s.carol.failures.empty());
}

TEST(ListAttacks, ANewLeaderChainsOverTheJunkThatIsStored) { ChainOverStoredJunk(true); }

TEST(ListAttacks, AFollowerThatNeverSawTheJunkMissesOnlyTheFirstHeartbeatOverIt) {
  ChainOverStoredJunk(false);
}

// Alice leads and posts two heartbeats, then Bob leads and locks the meeting: the scene of the
// tests below, in which the board shows Carol Alice's older heartbeats once Alice is named again.
// Carol follows from the start and sees Alice's two, or joins only while Bob leads.
struct LeaderNamedAgain {
  explicit LeaderNamedAgain(bool carol_from_the_start)
      : carol_from_the_start(carol_from_the_start) {
    alice.Follow(alice);
    bob.Follow(alice);
    if (carol_from_the_start) carol.Follow(alice);
    alice.Admit(bob.user);
    alice.Admit(carol.user);
    for (ListMember* member : {&alice, &bob, &carol}) member->Rotate(4);
    for (int i = 0; i < 2; ++i) {
      m.Tick(10s);
      older.push_back(m.Heartbeat());
      bob.Receive(older.back());
      if (carol_from_the_start) carol.Receive(older.back());
    }
    older_chain = m.Chain();

    for (ListMember* member : {&bob, &alice}) member->Follow(bob, &alice);
    if (carol_from_the_start) carol.Follow(bob, &alice);
    PassOn();
    bob.runner->SetMeetingLock(bob.Ctx(), true);
    bob.Settle();
    PassOn();
    m.Tick(10s);
    PassOn();
  }

  // Bob's next heartbeat, to Alice, and to Carol if she followed from the start.
  void PassOn() {
    const LPLHeartbeat bobs = m.Heartbeat();
    alice.Receive(bobs);
    if (carol_from_the_start) carol.Receive(bobs);
  }
  // The links of Alice's older heartbeats, stored again by the board.
  void StoreOlderChain() {
    for (const LPLChainLink& link : older_chain) m.StoreLink(lpl::createTail(link), link);
  }
  bool CarolSeesItLocked() const { return carol.reports.All().back().is_locked; }

  const bool carol_from_the_start;
  ListMeeting m;
  ListMember& alice = m.NewMember("alice");
  ListMember& bob = m.NewMember("bob");
  ListMember& carol = m.NewMember("carol");
  std::vector<LPLHeartbeat> older;
  std::vector<LPLChainLink> older_chain;
};

// Carol refuses both of Alice's older heartbeats while Bob leads, and keeps the first as a
// possible predecessor although it named none that she knew, so the second is chained to it. Were
// that one, which has no place, taken by Carol's bootstrap when Alice is named again, or shown to
// her again then, its counter would pass as a count that starts afresh, and Carol would apply
// Alice's older list: the meeting would be shown unlocked. A heartbeat refused after the last is
// never applied: Carol keeps Bob's list until Alice's next heartbeat.
TEST(ListAttacks, OlderHeartbeatsOfALeaderNamedAgainRollNoListBack) {
  LeaderNamedAgain s(/*carol_from_the_start=*/true);
  ASSERT_TRUE(s.CarolSeesItLocked());

  s.StoreOlderChain();
  for (const LPLHeartbeat& hb : s.older) s.carol.Receive(hb);
  for (ListMember* member : {&s.alice, &s.bob, &s.carol}) member->Follow(s.alice, &s.bob);
  s.m.Tick();  // Carol reports what she has applied.
  EXPECT_TRUE(s.CarolSeesItLocked()) << "an older list of Alice's is bootstrapped";
  // Nor is the second taken as Alice's first since she was named again, when the board shows both
  // once more.
  for (const LPLHeartbeat& hb : s.older) s.carol.Receive(hb);
  s.m.Tick();
  EXPECT_TRUE(s.CarolSeesItLocked()) << "an older list of Alice's is applied";
}

// The same, for a joiner. Carol joins while Bob leads, and has seen one heartbeat when Alice is
// named again; the board then shows her one of Alice's older ones, which fits nowhere. A joiner may
// miss one heartbeat, but one that fits nowhere has no place in the chain, so it must not pass as
// Alice's count starting afresh: Carol would apply Alice's older list, and the meeting would be
// shown unlocked.
TEST(ListAttacks, AnOlderHeartbeatOfALeaderNamedAgainRollsNoJoinersListBack) {
  LeaderNamedAgain s(/*carol_from_the_start=*/false);
  s.carol.Follow(s.bob, &s.alice);
  s.m.Tick();
  ASSERT_FALSE(s.carol.reports.All().empty());
  ASSERT_TRUE(s.CarolSeesItLocked());

  s.StoreOlderChain();
  for (ListMember* member : {&s.alice, &s.bob, &s.carol}) member->Follow(s.alice, &s.bob);
  s.carol.Settle();
  s.carol.Receive(s.older.back());
  s.m.Tick();
  EXPECT_TRUE(s.CarolSeesItLocked()) << "an older list of Alice's is applied";
}

// Carol joins while Bob leads and is shown only the second of his next two heartbeats, which she
// takes as her one miss; then Alice is named again, and the board stores one of Alice's older
// heartbeats, which Carol's bootstrap reads. Carol has verified Bob's count: Alice's older one must
// not pass as a count that starts afresh, or Carol applies Alice's older list and the meeting is
// shown unlocked: after its miss the joiner keeps the heartbeat that it verified as its last, and
// the bootstrap starts from that.
TEST(ListAttacks, AJoinersMissLetsNoOlderHeartbeatOfALeaderNamedAgainRollItsListBack) {
  LeaderNamedAgain s(/*carol_from_the_start=*/false);
  s.carol.Follow(s.bob, &s.alice);
  s.m.Tick();
  for (int i = 0; i < 2; ++i) {
    s.m.Tick(10s);
    s.PassOn();
  }
  s.carol.Receive(s.m.Heartbeat());
  ASSERT_TRUE(s.carol.failures.All().empty());
  ASSERT_TRUE(s.CarolSeesItLocked());

  s.StoreOlderChain();
  s.m.SetValue(lpl::kHeartbeatKey, protoSerializeToBytes(s.older.back()));
  s.carol.Follow(s.alice, &s.bob);
  s.m.Tick();
  EXPECT_TRUE(s.CarolSeesItLocked()) << "an older list of Alice's is bootstrapped";
}

const Attack kLinkAttacks[] = {
    {"MemberAdded", Reason::kLinkHashMismatch,
     [](Scene& s) {
       s.Edit(s.chain[0], [&](LPLChainLink& link) {
         *link.mutable_state()->add_keyed() = Scene::Member(s.mallory.user);
       });
     }},
    {"LinkSkipped", Reason::kLinkHashMismatch,
     [](Scene& s) {
       s.Edit(s.chain[0], [&](LPLChainLink& link) { *link.mutable_prev() = s.chain[1].prev(); });
     }},
    {"AnnexEdited", Reason::kListAnnexMismatch,
     [](Scene& s) {
       s.Edit(s.chain[0], [](LPLChainLink& link) {
         link.mutable_state()->mutable_annex_1()->set_is_locked(true);
       });
     }},
    {"MemberAnnexDropped", Reason::kListAnnexMismatch,
     [](Scene& s) {
       s.Edit(s.chain[0],
              [](LPLChainLink& link) { link.mutable_state()->mutable_keyed(0)->clear_annex_1(); });
     }},
    {"DepartureMarkedAsHidden", Reason::kListAnnexMismatch,
     [](Scene& s) {
       s.Append([&](client::LPLState& state) {
         *state.add_left() = lpl::toLPLPastMember(s.bob.user, std::nullopt);
         state.mutable_left(0)->mutable_annex_1()->set_can_be_hidden(true);
       });
     }},
    {"Missing", Reason::kLinkEmpty,
     [](Scene& s) { s.DeleteValue(lpl::linkKey(lpl::createTail(s.chain[1]))); }},
    {"NotCompressed", Reason::kLinkDecompression,
     [](Scene& s) {
       s.SetValue(lpl::linkKey(lpl::createTail(s.chain[0])), protoSerializeToBytes(s.chain[0]));
     }},
    {"Bomb", Reason::kLinkDecompression,
     [](Scene& s) {
       // In a field that no hash covers: the link would be valid but for its size.
       s.Edit(s.chain[0],
              [](LPLChainLink& link) { link.set_annex_hash(std::string(lpl::kMaxLinkSize, 0)); });
     }},
    {"Spliced", Reason::kLinkHashMismatch, [](Scene& s) { s.Splice([](client::LPLState&) {}); }},
    {"SplicedWithThePreviousHashDropped", Reason::kLinkHashMismatch,
     [](Scene& s) {
       s.Splice([](client::LPLState& state) { state.mutable_annex_1()->clear_prev_link_hash(); });
     }},
    {"SplicedWithTheAnnexDropped", Reason::kLinkHashMismatch,
     [](Scene& s) { s.Splice([](client::LPLState& state) { state.clear_annex_1(); }); }},
    {"Cycle", Reason::kChainCycle,
     [](Scene& s) {
       LPLChainLink without_annex;
       without_annex.mutable_prev()->set_hash(lpl::createTail(without_annex));
       s.Announce(without_annex);
     }},
    {"ShortTail", Reason::kInvalidLinkHashSize,
     [](Scene& s) {
       s.data().mutable_tail()->set_hash(std::string(19, 'a'));
       s.SignAsLeader();
     }},
    {"LeaderHidesItself", Reason::kLeaderNotKeyed,
     [](Scene& s) {
       s.Append([&](client::LPLState& state) {
         *state.add_left() = lpl::toLPLPastMember(s.alice.user, std::nullopt);
       });
     }},
};

class LinkAttack : public testing::TestWithParam<Attack> {};

// A joiner has to walk the whole chain.
TEST_P(LinkAttack, GivesAJoinerNoList) {
  Scene s;
  GetParam().tamper(s);
  s.SetValue("hb", protoSerializeToBytes(s.hb));
  s.carol.Follow(s.alice);
  s.carol.Receive(s.hb);
  EXPECT_EQ(s.carol.Keyed(), Names{});
  EXPECT_EQ(s.carol.runner->UIDForParticipant(s.alice.me), std::nullopt);
  EXPECT_EQ(s.FirstFailure(s.carol), GetParam().reason);
  EXPECT_TRUE(s.carol.reports.empty());
}

INSTANTIATE_TEST_SUITE_P(, LinkAttack, testing::ValuesIn(kLinkAttacks),
                         testing::PrintToStringParamName());

// The leader itself names a chain that is valid but too long, or too large, to hold. An honest
// chain holds a few kilobytes per hundred members.
struct LongChain {
  const char* name;
  size_t links;
  size_t bytes_per_link;
};

void PrintTo(const LongChain& chain, std::ostream* out) { *out << chain.name; }

class LongChainAttack : public testing::TestWithParam<LongChain> {};

TEST_P(LongChainAttack, IsRefusedWithoutBeingHeld) {
  Scene s;
  for (size_t i = 0; i < GetParam().links; ++i) {
    s.Append([&](client::LPLState& state) {
      // A field that no follower reads, and that the hash covers.
      state.set_leader_pkp_hash(std::string(GetParam().bytes_per_link, static_cast<char>(i)));
    });
  }
  const size_t before = HeapBytes();
  size_t peak = before;
  s.on_read = [&](const std::string&) { peak = std::max(peak, HeapBytes()); };
  s.bob.Receive(s.hb);
  s.on_read = nullptr;

  EXPECT_EQ(s.bob.Keyed(), (Names{"alice", "bob"})) << "not even the honest links are applied";
  EXPECT_EQ(s.FirstFailure(s.bob), Reason::kOther);
  // The limit of the walk, and one link being read and parsed.
  EXPECT_LT(peak, before + 100 * kMiB);
}

INSTANTIATE_TEST_SUITE_P(, LongChainAttack,
                         testing::Values(LongChain{"Large", 24, 8 * kMiB},
                                         LongChain{"Long", 2001, 0}),
                         testing::PrintToStringParamName());

// A leader on its way out signs a chain that a follower refuses, as its last link lists the leader
// itself as gone, and that link lists Mallory, who never took part, as having left under a device
// key that is not hers. The follower applies the chain's links to a copy of its list, which it
// drops; a leave recorded in its history of device keys as it went would make it take Mallory,
// when she comes with her own key, for someone who returns with another. A chain that is refused
// changes nothing, its leaves in the history included.
TEST(ListAttacks, ARefusedChainRecordsNoLeave) {
  Scene s;
  s.Append([&](client::LPLState& state) {
    *state.add_left() =
        lpl::toLPLPastMember(s.alice.user, wexabox::signing::generate_keypair().public_key);
    *state.add_left() =
        lpl::toLPLPastMember(s.mallory.user, wexabox::signing::generate_keypair().public_key);
  });
  s.bob.Receive(s.hb);
  ASSERT_EQ(s.bob.Keyed(), (Names{"alice", "bob"})) << "the chain is refused";
  EXPECT_EQ(s.bob.Left(), Names{});
  EXPECT_FALSE(s.bob.runner->CheckDeviceKeyAndAddLeftEntry(s.bob.Ctx(), s.mallory.user))
      << "Mallory is taken for someone who came back with another key";
}

// A kicked user's Runner, named leader, does not bootstrap but still sends heartbeats. They name no
// link, as it has written none.
TEST(ListAttacks, AKickedUserNamedLeaderIsNotFollowed) {
  Scene s;
  s.bob.Receive(s.hb);
  s.alice.runner->RemoveParticipant(s.alice.Ctx(), s.carol.user, {ParticipantLeftReason::kKicked});
  s.alice.Rotate(5);
  s.bob.Rotate(5);
  s.Tick();
  s.bob.Receive(s.Heartbeat());
  s.carol.Follow(s.alice);
  ASSERT_EQ(s.bob.Kicked(), Names{"carol"});
  ASSERT_EQ(s.carol.Kicked(), Names{"carol"});

  s.alice.Follow(s.carol, &s.alice);
  s.carol.Follow(s.carol, &s.alice);
  s.bob.Follow(s.carol, &s.alice);
  s.Tick();
  ASSERT_EQ(s.Heartbeat().leader_pkp_hash(), s.carol.user.get_pkp_hash());
  s.bob.Receive(s.Heartbeat());
  EXPECT_EQ(s.bob.Keyed(), (Names{"alice", "bob"}));
  EXPECT_EQ(s.FirstFailure(s.bob), Reason::kLeaderNotKeyed);
}

TEST(ListAttacks, ALeaderStrippedOfItsPostQuantumKeyIsNotFollowed) {
  Scene s;
  s.alice.as_leader.pqc_key.reset();
  s.carol.Follow(s.alice);
  EXPECT_EQ(s.carol.Keyed(), Names{});
  EXPECT_TRUE(s.carol.client.app.HasLogged("leader heartbeat commits to PQC"));
}

TEST(ListAttacks, AParticipantNoticesAKeyPackThatIsNotItsOwn) {
  Scene s;
  s.carol.runner->InitializeMe(s.carol.user, {});
  s.carol.Follow(s.alice);
  EXPECT_EQ(s.carol.Keyed(), Names{});
  EXPECT_TRUE(s.carol.client.app.HasLogged("self pkp hash mismatch"));
}

TEST(ListAttacks, SilenceEndsTheMeetingAfterTenMissedHeartbeats) {
  Scene s;
  for (int i = 0; i < 9; ++i) s.Tick(20s);
  EXPECT_TRUE(s.bob.failures.empty());
  s.Tick(20s);
  ASSERT_EQ(s.bob.failures.size(), 1u);
  EXPECT_EQ(s.bob.failures.All()[0].reasons, std::vector(10, Reason::kMissedHeartbeat));
  EXPECT_THAT(s.bob.failures.All()[0].text, testing::HasSubstr("missed heartbeat, leader: "));
}

TEST(ListAttacks, ABurstOfFailuresIsSurvivedAndTheLinksAreFetchedAgain) {
  Scene s;
  const std::string key = lpl::linkKey(s.data().tail().hash());
  const Bytes link = s.Value(key);
  s.SetValue(key, ToBytes("garbage"));
  for (int i = 0; i < 12; ++i) s.bob.Receive(s.hb);
  EXPECT_EQ(s.bob.Keyed(), (Names{"alice", "bob"}));

  s.SetValue(key, link);
  s.Tick(10s);
  s.bob.Receive(s.Heartbeat());
  EXPECT_EQ(s.bob.Keyed(), (Names{"alice", "bob", "carol"}));
  s.Tick(100s);
  EXPECT_TRUE(s.bob.failures.empty());
}

// A leader signs, heartbeat after heartbeat, lists that name participants leaving whom the meeting
// never had, each under a device key of its own: 200 a list, about 530 bytes each if a follower
// kept them all. The follower's list keeps the last 500 who left, and what it keeps besides is
// bounded alike: the device keys of the last 500 leaves that lists have shown (DeviceKeyHistory),
// and the user ids of those whom a list still names (Runner::uids_). So a leader on its way out,
// writing lists as fast as the board takes them, costs a follower as much after 50 lists as
// after 5.
TEST(ListAttacks, LeaversThatListsNameCostBoundedMemory) {
  constexpr int kLeaversPerList = 200;
  const auto heap_after = [](int lists) {
    Scene s;
    const auto keyed = s.chain.front().state().keyed();
    const size_t before = HeapBytes();
    MeetingParticipant last;
    for (int list = 0; list < lists; ++list) {
      if (list > 0) {
        const LPLHeartbeat previous = s.hb;
        s.data().set_t(previous.data().t() + 1);
        s.annex().set_prev_heartbeat_hash(ToString(woofSha256(previous)));
      }
      s.Append([&](client::LPLState& state) {
        *state.mutable_keyed() = keyed;
        for (int i = 0; i < kLeaversPerList; ++i) {
          ParticipantInfoUser stranger = s.mallory.user;
          MeetingParticipant participant = stranger.get_participant();
          participant.unique_uid = static_cast<uint64_t>(list) * kLeaversPerList + i + 1000;
          last = stranger.set_participant(participant);
          *state.add_left() =
              lpl::toLPLPastMember(stranger, wexabox::signing::generate_keypair().public_key);
        }
      });
      s.bob.Receive(s.hb);
    }
    EXPECT_EQ(s.bob.Keyed(), (Names{"alice", "bob", "carol"}));
    EXPECT_TRUE(s.bob.failures.empty());
    EXPECT_TRUE(s.bob.runner->IsListedAsLeft(s.bob.Ctx(), last)) << "the last list was taken";
    EXPECT_EQ(s.bob.runner->UIDForParticipant(last), UserID(s.mallory.user.get_uid()));
    return HeapBytes() - std::min(before, HeapBytes());
  };
  const size_t few = heap_after(5);
  const size_t many = heap_after(50);
  // What the list holds is the same after 5 lists or 50, and so is what the follower keeps.
  EXPECT_LT(many, few + kMiB) << few << " bytes after 5 lists, " << many << " after 50";
}

// A leader on its way out names one leaver in each list under an id of 512 KiB (a device id, a
// meeting user id, or the user id of one it kicks), which only the 16 MiB of a link bounds. What
// the follower keeps of those who left or were kicked is bounded by bytes as well as by number: its
// list keeps no more than lpl::State::max_past_bytes of their ids, the oldest making room, and so
// do its history of leaves and its table of user ids. So it keeps about as much after 40 such lists
// as after 4, and goes on following.
TEST(ListAttacks, LeaversWithLongIdsCostBoundedMemory) {
  enum class Long { kDeviceID, kMeetingUserID, kKickedUserID };
  const auto heap_after = [](Long which, int lists) {
    Scene s;
    const auto keyed = s.chain.front().state().keyed();
    const size_t before = HeapBytes();
    for (int list = 0; list < lists; ++list) {
      if (list > 0) {
        const LPLHeartbeat previous = s.hb;
        s.data().set_t(previous.data().t() + 1);
        s.annex().set_prev_heartbeat_hash(ToString(woofSha256(previous)));
      }
      s.Append([&](client::LPLState& state) {
        *state.mutable_keyed() = keyed;
        if (list == 0) {
          // Of honest size, and listed before all of the long ones.
          for (const char* uid : {"dave", "erin"}) {
            ParticipantInfoUser::Fields early;
            early.uid = uid;
            early.participant = {.muid = {ToBytes(uid)}, .unique_uid = 7, .hwid = uid};
            *(uid == std::string("dave") ? state.add_left() : state.add_kicked()) =
                lpl::toLPLPastMember(ParticipantInfoUser(std::move(early)),
                                     wexabox::signing::generate_keypair().public_key);
          }
        }
        const std::string id =
            std::string(512 << 10, static_cast<char>('a' + list % 26)) + std::to_string(list);
        ParticipantInfoUser::Fields stranger;
        stranger.uid = s.mallory.user.get_uid();
        stranger.participant = s.mallory.user.get_participant();
        stranger.participant.unique_uid = static_cast<uint64_t>(list) + 1000;
        switch (which) {
          case Long::kDeviceID:
            stranger.participant.hwid = id;
            break;
          case Long::kMeetingUserID:
            stranger.participant.muid = {ToBytes(id)};
            break;
          case Long::kKickedUserID:
            stranger.uid = id;
            break;
        }
        *(which == Long::kKickedUserID ? state.add_kicked() : state.add_left()) =
            lpl::toLPLPastMember(ParticipantInfoUser(std::move(stranger)),
                                 wexabox::signing::generate_keypair().public_key);
      });
      s.bob.Receive(s.hb);
    }
    EXPECT_EQ(s.bob.Keyed(), (Names{"alice", "bob", "carol"}));
    const Names left = s.bob.Left();
    const Names kicked = s.bob.Kicked();
    EXPECT_EQ(kicked.size() > 1, which == Long::kKickedUserID) << "the last list was taken";
    EXPECT_TRUE(s.bob.failures.empty());
    EXPECT_TRUE(left.contains("dave") && kicked.contains("erin"))
        << static_cast<int>(which)
        << ": the long ids pushed out the leaver or the kicked user before them";
    return HeapBytes() - std::min(before, HeapBytes());
  };
  for (const Long which : {Long::kDeviceID, Long::kMeetingUserID, Long::kKickedUserID}) {
    const size_t few = heap_after(which, 4);
    const size_t many = heap_after(which, 40);
    EXPECT_LT(many, few + 4 * kMiB) << static_cast<int>(which) << ": " << few / kMiB
                                    << " MiB after 4 lists, " << many / kMiB << " MiB after 40";
  }
}

// A leader that keeps names whole writes them so. Its followers take its list all the same, and
// keep each name cut as they cut those from their own host.
TEST(ListAttacks, AFollowerTakesNamesLongerThanItKeeps) {
  Scene s;
  s.Append([&](client::LPLState& state) {
    *state.mutable_keyed() = s.chain.front().state().keyed();
    for (client::LPLMember& member : *state.mutable_keyed()) {
      member.mutable_profile()->set_user_name(std::string(64 << 10, 'x'));
    }
  });
  ASSERT_GT(s.Chain().front().state().keyed_size(), 0);
  s.bob.Receive(s.hb);
  EXPECT_TRUE(s.bob.failures.empty());
  EXPECT_EQ(s.bob.Keyed(), (Names{"alice", "bob", "carol"}));
  const std::vector<ParticipantInfoUser> keyed = s.bob.runner->GetKeyedParticipants();
  EXPECT_EQ(std::ranges::count_if(keyed,
                                  [](const ParticipantInfoUser& user) {
                                    return user.get_participant().profile.user_name ==
                                           std::string(lpl::kMaxUserNameBytes, 'x');
                                  }),
            s.Chain().front().state().keyed_size());
}

// A leader may have written longer ids than intake here lets through, and a new leader adopts them
// with its predecessor's list. Its links are split by their bytes as well as by their count, so
// that it writes none that inflates beyond what its followers take, though the entries that it
// restarts the chain with take more together.
TEST(ListAttacks, ANewLeaderWritesNoLinkTooLargeForItsFollowers) {
  Scene s;
  const auto stranger = [&](std::string uid, uint64_t unique_uid) {
    ParticipantInfoUser::Fields fields;
    fields.uid = std::move(uid);
    fields.participant = s.mallory.user.get_participant();
    fields.participant.unique_uid = unique_uid;
    return lpl::toLPLPastMember(ParticipantInfoUser(std::move(fields)),
                                wexabox::signing::generate_keypair().public_key);
  };
  s.Append([&](client::LPLState& state) {
    *state.add_left() = stranger(std::string(600 << 10, 'a'), 1000);
    *state.add_kicked() = stranger(std::string(900 << 10, 'k'), 1001);
  });
  s.Append([&](client::LPLState& state) {
    *state.add_left() = stranger(std::string(lpl::kMaxLinkSize - kMiB, 'b'), 1002);
  });
  s.bob.Receive(s.hb);
  ASSERT_TRUE(s.bob.failures.empty()) << s.bob.failures.All().front().text;
  ASSERT_EQ(s.bob.Left().size(), 2U);

  s.bob.Follow(s.bob, &s.alice);
  s.carol.Follow(s.bob, &s.alice);
  s.carol.Receive(s.Heartbeat());
  EXPECT_TRUE(s.carol.failures.empty()) << s.carol.failures.All().front().text;
  EXPECT_EQ(s.carol.Keyed(), (Names{"alice", "bob", "carol"}));
  EXPECT_EQ(s.carol.Left().size(), 2U);
  EXPECT_EQ(s.carol.Kicked().size(), 1U);
}

}  // namespace
}  // namespace orvane::test
