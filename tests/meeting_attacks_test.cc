// A meeting against a participant who forges the leader's list, a board that loses or invents
// items, and a leaver who tampers with what it leaves behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "core/compression.h"
#include "core/hex.h"
#include "core/proto_util.h"
#include "core/versioned_bytes.h"
#include "crypto/woof_hasher.h"
#include "keys/device_key.h"
#include "meeting/keying/annex.h"
#include "meeting/keying/participant_key_packs.h"
#include "meeting/keying/secret_key_seeds.h"
#include "meeting/keying/seed_message_packager.h"
#include "meeting/lpl/heartbeat.h"
#include "meeting/lpl/link.h"
#include "proto/client/key_pack.pb.h"
#include "proto/client/lpl.pb.h"
#include "proto/client/meeting_seed.pb.h"
#include "testing/room/meeting_world.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Bytes StoredValue(const Room& room, const std::string& key) {
  return checkAndStripVersion(room.Value(key));
}

// What any participant can do: store a list of its own making and a heartbeat that names itself
// as the list's leader, signed with its own device key. `as_listed` is how the others' lists show
// the forger.
class ListForger {
 public:
  ListForger(Room& room, const Seat& forger, const ParticipantInfoUser& as_listed)
      : room_(room), forger_(forger), user_(as_listed) {
    const auto pack = ParseProtoOrThrow<client::ParticipantKeyPackP2>(
        StoredValue(room, Hash(user_).toMeetingValueKey()));
    leader_ = {user_,
               wexabox::encryption::asymmetric::PublicKey::from_string(
                   pack.encryption_key_announcement().encryption_public_key()),
               forger.client.device_key()->PublicSigningKey(), std::nullopt};
  }

  // With a counter that no honest leader reaches, so that every later heartbeat looks stale.
  void Publish(const std::vector<ParticipantInfoUser>& keyed,
               const std::vector<ParticipantInfoUser>& kicked, uint32_t mk_seqno,
               uint32_t t = std::numeric_limits<uint32_t>::max() - 1000) {
    client::LPLChainLink link;
    link.mutable_prev();
    client::LPLState& state = *link.mutable_state();
    state.set_v(1);
    state.set_leader_pkp_hash(user_.get_pkp_hash());
    state.mutable_annex_1()->set_prev_link_hash("");
    for (const ParticipantInfoUser& user : keyed) {
      *state.add_keyed() = lpl::toLPLMember(user, Hash(user));
    }
    for (const ParticipantInfoUser& user : kicked) {
      *state.add_kicked() = lpl::toLPLPastMember(user, std::nullopt);
    }
    SetAnnexHash(state);
    const std::string tail = lpl::createTail(link);
    room_.SetValue(lpl::linkKey(tail),
                   prependLatestVersion(zlibDeflate(protoSerializeToBytes(link))));

    client::LPLHeartbeat hb;
    client::LPLHeartbeatData& data = *hb.mutable_data();
    data.mutable_tail()->set_hash(tail);
    data.set_t(t);
    data.set_v(1);
    data.set_mk_seqno(mk_seqno);
    // It follows the stored heartbeat, so that everybody takes it into the sequence.
    const auto stored =
        ParseProtoOrThrow<client::LPLHeartbeat>(StoredValue(room_, lpl::kHeartbeatKey));
    data.mutable_annex_1()->set_prev_heartbeat_hash(ToString(woofSha256(stored)));
    data.mutable_annex_1()->set_monotonic_time(stored.data().annex_1().monotonic_time());
    SetAnnexHash(data);
    hb.set_leader_pkp_hash(user_.get_pkp_hash());
    hb.set_signature(
        lpl::signHeartbeat(*forger_.client.device_key(), room_.desc, leader_, data).to_string());
    room_.SetValue(lpl::kHeartbeatKey, prependLatestVersion(protoSerializeToBytes(hb)));
  }

 private:
  static PKPHash Hash(const ParticipantInfoUser& user) {
    return ParticipantKeyPacks::PKPHashForParticipantNoFetch(user);
  }

  Room& room_;
  const Seat& forger_;
  const ParticipantInfoUser user_;
  lpl::LeaderInfo leader_;
};

class MeetingAttacksTest : public ::testing::Test, public MeetingWorld {
 protected:
  // As `seat` lists them.
  static ParticipantInfoUser Listed(const Seat& seat, const Seat& who) {
    const auto& keyed = seat.info().keyed;
    const auto found = std::ranges::find(keyed, who.me, &ParticipantInfoUser::get_participant);
    if (found == keyed.end()) throw std::runtime_error(who.client.uid.str() + " is not listed");
    return *found;
  }

  // Mallory's list keys only her and kicks Carol.
  void ForgeList() {
    ListForger(room, mallory, Listed(alice, mallory))
        .Publish({Listed(alice, mallory)}, {Listed(alice, carol)}, alice.Generation());
    Settle();
  }

  void ExpectNobodyKicked() {
    for (const Seat* seat : room.present()) {
      SCOPED_TRACE(seat->client.uid.str());
      EXPECT_THAT(seat->info().kicked, IsEmpty());
      EXPECT_THAT(seat->aborts.All(), IsEmpty());
    }
  }

  Seat& alice = Join("alice");
  Seat& bob = Join("bob");
  Seat& carol = Join("carol");
  Seat& mallory = Join("mallory");
};

TEST_F(MeetingAttacksTest, AJoinerFollowsTheLeaderAndNotAParticipantWhoForgesItsList) {
  ForgeList();
  Seat& dave = Join("dave");
  ExpectNobodyKicked();
  EXPECT_THAT(dave.Keyed(), ElementsAre("alice", "bob", "carol", "dave", "mallory"));
  RunFor(30s);
  EXPECT_TRUE(room.IsInAgreement()) << "the leader's heartbeats are still followed";

  const uint32_t generation = alice.Generation();
  room.Leave(mallory);
  Agree();
  EXPECT_GT(dave.Generation(), generation);
  EXPECT_FALSE(mallory.Key(dave.Generation()));
}

TEST_F(MeetingAttacksTest, ANewLeaderAdoptsTheListOfTheLeaderBeforeItAndNotAForgedOne) {
  ForgeList();
  room.Leave(alice);
  Agree();
  ASSERT_EQ(room.leader(), &bob);
  ExpectNobodyKicked();
  EXPECT_THAT(carol.Keyed(), ElementsAre("bob", "carol", "mallory"));
  EXPECT_TRUE(carol.Key(bob.Generation()));
}

// After Mallory leaves, the leader rotates, and Carol does not get the new seed: the board drops
// it, or Mallory has spoiled Carol's key challenge on her way out, so that Carol refuses the seed.
struct Denial {
  const char* name;
  bool by_board;
};

void PrintTo(const Denial& denial, std::ostream* out) { *out << denial.name; }

class SeedDenialTest : public MeetingAttacksTest, public ::testing::WithParamInterface<Denial> {};

TEST_P(SeedDenialTest, TheFollowerStopsUsingTheLeaversKeyIsToldAndCatchesUp) {
  const uint32_t before = alice.Generation();
  bool denying = true;
  if (GetParam().by_board) {
    room.on_item = [&](BulletinBoardItem& item, Seat& recipient) {
      return denying && item.type == kMeetingSeedItemType && &recipient == &carol
                 ? Room::Verdict::kDrop
                 : Room::Verdict::kDeliver;
    };
  } else {
    room.SetValue(StrCat("lpl_mkc_", hexEncode(carol.me.muid.id), "_", carol.me.unique_uid),
                  prependLatestVersion(ToBytes("not carol's challenge")));
  }
  room.Leave(mallory);
  RunUntil([&] { return bob.Generation() > before; }, "the rotation after the leave", 20s);
  ASSERT_EQ(carol.Generation(), before);

  // Carol's verified list names the new generation at her first pass after Bob switched to it,
  // about a second later, and she stops twelve seconds after that, at one of her passes of two
  // seconds: thirteen seconds after the switch, fourteen should her passes fall a step later.
  // Honest peers stop decrypting the old generation ten seconds after they switch.
  RunUntil([&] { return carol.Generation() == 0; }, "Carol to stop encrypting", 14s);
  EXPECT_THROW(carol.Encrypt("under the leaver's key"), std::runtime_error);
  EXPECT_EQ(carol.client.app.errors.Next().get_error_code(), ErrorCode::kHeartbeatFailureReport);

  denying = false;
  Agree();
  EXPECT_FALSE(mallory.Key(carol.Generation()));
  EXPECT_TRUE(bob.Decrypt(carol.Encrypt("back"), carol));
  ExpectNobodyKicked();
}

INSTANTIATE_TEST_SUITE_P(, SeedDenialTest,
                         ::testing::Values(Denial{"ByTheBoard", true},
                                           Denial{"ByALeaversJunkChallenge", false}),
                         ::testing::PrintToStringParamName());

// The board keeps from Carol every heartbeat from Mallory's leave on, so that her list never names
// the new generation, and the seed of the rotation after the leave too, or lets that seed through:
// it is then held back for the heartbeat that never comes.
class WithheldHeartbeatsTest : public MeetingAttacksTest,
                               public ::testing::WithParamInterface<bool> {};

TEST_P(WithheldHeartbeatsTest, AFollowerKeptFromTheHeartbeatsAfterALeaveStopsUsingItsKey) {
  const uint32_t before = alice.Generation();
  bool denying = true;
  const bool seed_withheld = GetParam();
  room.on_item = [&](BulletinBoardItem& item, Seat& recipient) {
    return denying && seed_withheld && item.type == kMeetingSeedItemType && &recipient == &carol
               ? Room::Verdict::kDrop
               : Room::Verdict::kDeliver;
  };
  room.on_read = [&](const std::string& key, Bytes&, Seat& reader) {
    return !(denying && key == lpl::kHeartbeatKey && &reader == &carol);
  };
  room.Leave(mallory);
  // Her last heartbeat came at most ten seconds before the leave. She stops twenty-two seconds
  // after it, give or take her passes of two seconds.
  RunUntil([&] { return carol.Generation() == 0; }, "Carol to stop encrypting", 25s);
  EXPECT_GT(bob.Generation(), before);
  EXPECT_THROW(carol.Encrypt("under the leaver's key"), std::runtime_error);
  EXPECT_EQ(carol.client.app.errors.Next().get_error_code(), ErrorCode::kHeartbeatFailureReport);

  // The heartbeats that she has missed break the chain that she follows, so she does not catch up
  // (in time she gives the meeting up), but she never goes back to the leaver's key either.
  denying = false;
  RunFor(30s);
  EXPECT_NE(carol.Generation(), before);
  EXPECT_FALSE(mallory.Key(bob.Generation()));
}

INSTANTIATE_TEST_SUITE_P(, WithheldHeartbeatsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AndTheSeed" : "ButNotTheSeed";
                         });

// Carol has stopped encrypting, as her list names a seed that the board keeps from her. The board
// then hands her again the seed box of the generation before, which she has opened once already.
TEST_F(MeetingAttacksTest, AFollowerThatHasStoppedIsNotStartedAgainOnTheLeaversKeyByAnOldSeed) {
  std::optional<BulletinBoardItem> old_seed;
  bool denying = false;
  room.on_item = [&](BulletinBoardItem& item, Seat& recipient) {
    if (item.type != kMeetingSeedItemType || &recipient != &carol) return Room::Verdict::kDeliver;
    if (!denying) {
      old_seed = item;
      return Room::Verdict::kDeliver;
    }
    return item.data == old_seed->data ? Room::Verdict::kDeliver : Room::Verdict::kDrop;
  };
  Seat& dave = Join("dave");
  room.Leave(dave);
  Agree();
  const uint32_t held = carol.Generation();
  ASSERT_TRUE(old_seed);

  denying = true;
  room.Leave(mallory);
  RunUntil([&] { return carol.Generation() == 0; }, "Carol to stop encrypting", 40s);
  room.PostTo(*old_seed, carol.me);
  RunFor(6s);
  EXPECT_EQ(carol.Generation(), 0u) << "back on " << held << ", which Mallory holds";
  EXPECT_THROW(carol.Encrypt("under the leaver's key"), std::runtime_error);
}

// The board keeps the seed of the rotation after a leave from Carol and forgets the announcement of
// its generation. The host then names Carol leader.
TEST_F(MeetingAttacksTest, ANewLeaderWhoMissedASeedRekeysAboveItAndNoSeedIsReplaced) {
  const uint32_t before = alice.Generation();
  room.on_item = [&](BulletinBoardItem& item, Seat& recipient) {
    return item.type == kMeetingSeedItemType && &recipient == &carol ? Room::Verdict::kDrop
                                                                     : Room::Verdict::kDeliver;
  };
  room.Leave(mallory);
  RunUntil([&] { return bob.Generation() > before; }, "the rotation after the leave", 20s);
  const uint32_t withheld = bob.Generation();
  const std::optional<MeetingKey> seed = bob.Key(withheld);
  ASSERT_FALSE(carol.Key(withheld));
  room.DeleteValue(kMeetingKeyGenerationKey);

  room.on_item = nullptr;
  room.SetLeader(carol);
  Agree();
  EXPECT_GT(carol.Generation(), withheld);
  EXPECT_EQ(bob.Key(withheld), seed);
  EXPECT_EQ(alice.Key(withheld), seed);
  EXPECT_FALSE(mallory.Key(carol.Generation()));
  ExpectNobodyKicked();
}

// As above, but the board also keeps from Carol every heartbeat since the rotation, until she has
// made her first generation as leader. She makes the withheld generation again, with other bytes,
// and her heartbeats cannot follow the newest one, which the others follow. The rotation that she
// misses comes after Mallory leaves, or after Dave joins; and the board may also drop the first
// requests for the seed again of those who refuse hers.
struct MissedRotation {
  const char* name;
  bool after_join;
  bool first_asks_dropped = false;
};

void PrintTo(const MissedRotation& rotation, std::ostream* out) { *out << rotation.name; }

class StaleListTest : public MeetingAttacksTest,
                      public ::testing::WithParamInterface<MissedRotation> {};

TEST_P(StaleListTest, ANewLeaderKeptFromTheNewestListStillBringsTheRoomToOneKey) {
  const uint32_t before = alice.Generation();
  const Bytes old_heartbeat = room.Value(lpl::kHeartbeatKey);
  bool dropping_asks = false;
  room.on_item = [&](BulletinBoardItem& item, Seat& recipient) {
    const bool ask = item.type == kPKPItemType;
    return &recipient == &carol && (item.type == kMeetingSeedItemType || (dropping_asks && ask))
               ? Room::Verdict::kDrop
               : Room::Verdict::kDeliver;
  };
  room.on_read = [&](const std::string& key, Bytes& value, Seat& reader) {
    if (key == lpl::kHeartbeatKey && &reader == &carol) value = old_heartbeat;
    return true;
  };
  if (GetParam().after_join) {
    room.Join(Client("dave"));
  } else {
    room.Leave(mallory);
  }
  RunUntil([&] { return bob.Generation() > before; }, "the rotation", 20s);
  const uint32_t withheld = bob.Generation();
  const std::optional<MeetingKey> seed = bob.Key(withheld);
  ASSERT_FALSE(carol.Key(withheld));
  room.DeleteValue(kMeetingKeyGenerationKey);

  if (GetParam().first_asks_dropped) {
    dropping_asks = true;
  } else {
    room.on_item = nullptr;
  }
  room.SetLeader(carol);
  RunUntil([&] { return carol.Key(withheld).has_value(); }, "Carol's first generation", 20s);
  ASSERT_NE(carol.Key(withheld), seed);
  room.on_read = nullptr;
  if (GetParam().first_asks_dropped) {
    // Each has asked once, on her seed's arrival; they must go on asking.
    RunFor(5s);
    ASSERT_EQ(bob.Key(withheld), seed);
    room.on_item = nullptr;
  }
  Agree();
  EXPECT_GT(carol.Generation(), withheld);
  EXPECT_EQ(alice.Key(withheld), seed);
  if (!GetParam().after_join) EXPECT_FALSE(mallory.Key(carol.Generation()));
  EXPECT_TRUE(bob.Decrypt(carol.Encrypt("one key"), carol));
  ExpectNobodyKicked();
}

INSTANTIATE_TEST_SUITE_P(
    , StaleListTest,
    ::testing::Values(MissedRotation{"AfterALeave", false}, MissedRotation{"AfterAJoin", true},
                      MissedRotation{"AfterAJoinWithTheFirstAsksDropped", true, true}),
    ::testing::PrintToStringParamName());

// Mallory is kicked, and the board keeps her key-pack item. When Carol takes over, the board loses
// her first heartbeat and puts back the heartbeat and links from before the kick, so that her
// takeover starts again from them.
TEST_F(MeetingAttacksTest, ANewLeaderWhoseTakeoverStartsAgainKeepsTheKicksOfTheListItHasVerified) {
  const std::map<std::string, Bytes> before_kick = room.values();
  const std::string pkp_type = kPKPItemType;
  const std::vector<BulletinBoardItem> mallorys =
      room.Board({.type = &pkp_type, .from = &mallory.me});
  ASSERT_EQ(mallorys.size(), 1u);
  room.Kick(mallory);
  Agree();
  room.Post(mallorys.front());
  Settle();

  int boxed_for_mallory = 0;
  room.on_private_post = [&](const BulletinBoardItem& item, const MeetingParticipant& to) {
    if (item.type == kMeetingSeedItemType && to == mallory.me) ++boxed_for_mallory;
  };
  bool lost = false;
  room.on_write = [&](const std::string& key, Bytes&, Seat& writer) {
    if (lost || &writer != &carol || key != lpl::kHeartbeatKey) return true;
    lost = true;
    for (const auto& [old_key, value] : before_kick) room.SetValue(old_key, value);
    return false;
  };
  room.SetLeader(carol);
  RunFor(30s);
  ASSERT_TRUE(lost);
  EXPECT_THAT(carol.Keyed(), ElementsAre("alice", "bob", "carol"));

  // Nor does she let Mallory back in.
  room.on_write = nullptr;
  room.Enter(mallory);
  RunFor(20s);
  EXPECT_EQ(boxed_for_mallory, 0);
  EXPECT_FALSE(mallory.Key(carol.Generation()));
}

// Mallory leaves, and the board keeps her key-pack item. Dave, who joined after the leave and so
// was never told of it, is then named leader, and rotates when Bob leaves.
TEST_F(MeetingAttacksTest, ALeaderWhoJoinedAfterALeaveBoxesTheLeaverNoLaterSeed) {
  const std::string pkp_type = kPKPItemType;
  const std::vector<BulletinBoardItem> mallorys =
      room.Board({.type = &pkp_type, .from = &mallory.me});
  ASSERT_EQ(mallorys.size(), 1u);
  room.Leave(mallory);
  Agree();
  room.Post(mallorys.front());
  Seat& dave = Join("dave");

  int boxed_for_mallory = 0;
  room.on_private_post = [&](const BulletinBoardItem& item, const MeetingParticipant& to) {
    if (item.type == kMeetingSeedItemType && to == mallory.me) ++boxed_for_mallory;
  };
  room.SetLeader(dave);
  Agree();
  const uint32_t generation = dave.Generation();
  room.Leave(bob);
  RunUntil([&] { return carol.Generation() > generation; }, "the rotation after Bob's leave", 30s);
  RunFor(10s);
  EXPECT_EQ(boxed_for_mallory, 0);
  EXPECT_THAT(carol.Keyed(), ElementsAre("alice", "carol", "dave"));
  ExpectNobodyKicked();
}

// Alice leads, and on her way out signs a list that names the last generation there is.
TEST_F(MeetingAttacksTest, ALeaderOnItsWayOutLeavesItsSuccessorGenerationsToMake) {
  const uint32_t before = alice.Generation();
  std::vector<ParticipantInfoUser> keyed;
  for (const Seat* seat : {&alice, &bob, &carol, &mallory}) keyed.push_back(Listed(bob, *seat));
  ListForger(room, alice, Listed(bob, alice))
      .Publish(keyed, {}, std::numeric_limits<uint32_t>::max());
  Settle();
  room.Leave(alice);
  Agree();
  ASSERT_EQ(room.leader(), &bob);
  const uint32_t after_alice = bob.Generation();
  EXPECT_GT(after_alice, before);
  EXPECT_FALSE(alice.Key(after_alice));

  room.Leave(mallory);
  Agree();
  EXPECT_GT(carol.Generation(), after_alice);
  EXPECT_FALSE(mallory.Key(carol.Generation()));
  ExpectNobodyKicked();
}

// Anybody can write the announcement of the newest generation: before each rotation, the board
// announces the last one there is, or one that leaves two.
class ForgedAnnouncementTest : public MeetingAttacksTest,
                               public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ForgedAnnouncementTest, UsesUpNoGenerations) {
  const uint32_t before = alice.Generation();
  client::MeetingSeedMetadata announced;
  announced.set_generation(GetParam());
  for (const char* name : {"dave", "erin", "frank"}) {
    room.SetValue(kMeetingKeyGenerationKey, prependLatestVersion(protoSerializeToBytes(announced)));
    Join(name);
  }
  room.Leave(mallory);
  Agree();
  EXPECT_EQ(carol.Generation(), before + 4) << "the leader goes on from what it knows";
  EXPECT_FALSE(mallory.Key(carol.Generation()));
  ExpectNobodyKicked();
}

INSTANTIATE_TEST_SUITE_P(, ForgedAnnouncementTest,
                         ::testing::Values(SecretKeySeeds::kFirstImplausibleGeneration - 1,
                                           SecretKeySeeds::kFirstImplausibleGeneration - 3));

// Alice leads, and on her way out signs a heartbeat with the last counter there is, or one that
// leaves her successor a thousand heartbeats, under 3 hours.
class LastCounterTest : public MeetingAttacksTest,
                        public ::testing::WithParamInterface<uint32_t> {};

TEST_P(LastCounterTest, ALeaderOnItsWayOutLeavesItsSuccessorCountersToSign) {
  std::vector<ParticipantInfoUser> keyed;
  for (const Seat* seat : {&alice, &bob, &carol, &mallory}) keyed.push_back(Listed(bob, *seat));
  ListForger(room, alice, Listed(bob, alice)).Publish(keyed, {}, alice.Generation(), GetParam());
  Settle();
  room.Leave(alice);
  Agree();
  ASSERT_EQ(room.leader(), &bob);
  RunFor(30s);
  const auto signed_by_bob =
      ParseProtoOrThrow<client::LPLHeartbeat>(StoredValue(room, lpl::kHeartbeatKey));
  EXPECT_LT(signed_by_bob.data().t(), uint32_t{1} << 31) << "so it never wraps";
  EXPECT_TRUE(room.IsInAgreement());

  const uint32_t generation = bob.Generation();
  room.Leave(mallory);
  Agree();
  EXPECT_GT(carol.Generation(), generation);
  EXPECT_FALSE(mallory.Key(carol.Generation()));
  ExpectNobodyKicked();
}

INSTANTIATE_TEST_SUITE_P(, LastCounterTest,
                         ::testing::Values(std::numeric_limits<uint32_t>::max(),
                                           std::numeric_limits<uint32_t>::max() - 1001));

// The board holds back Carol's heartbeats after a rotation, but not the seed: the leader's media
// under the new key reads all the same.
TEST_F(MeetingAttacksTest, AFollowerReadsTheLeadersNewKeyBeforeAHeartbeatNamesIt) {
  const uint32_t before = alice.Generation();
  room.on_read = [&](const std::string& key, Bytes&, Seat& reader) {
    return !(key == lpl::kHeartbeatKey && &reader == &carol);
  };
  room.Leave(mallory);
  RunUntil([&] { return alice.Generation() > before && carol.Key(alice.Generation()); },
           "the rotation and its seed", 20s);
  EXPECT_EQ(carol.Generation(), before);
  EXPECT_THAT(carol.Decrypt(alice.Encrypt("new"), alice), ::testing::Optional(std::string("new")));
}

// The board hands Carol a thousand copies of a seed box that she has opened already.
TEST_F(MeetingAttacksTest, ReplayedSeedBoxesChangeNothingAndReachNoCryptoSession) {
  std::optional<BulletinBoardItem> box;
  room.on_item = [&](BulletinBoardItem& item, Seat& recipient) {
    if (item.type == kMeetingSeedItemType && &recipient == &carol) box = item;
    return Room::Verdict::kDeliver;
  };
  carol.meeting().InitiateMCMCryptoSession(5);
  room.Leave(mallory);
  Agree();
  ASSERT_TRUE(box);
  const uint32_t generation = carol.Generation();
  const size_t rotations = carol.rotations.size();
  const size_t messages = carol.session_messages.size();

  for (int copy = 0; copy < 1000; ++copy) room.PostTo(*box, carol.me);
  RunFor(4s);
  EXPECT_EQ(carol.rotations.size(), rotations);
  EXPECT_EQ(carol.session_messages.size(), messages);
  EXPECT_EQ(carol.Generation(), generation);

  // A session opened now is sent each key that still decrypts once.
  carol.meeting().InitiateMCMCryptoSession(6);
  Settle();
  std::vector<uint32_t> generations;
  for (const auto& [session, message] : carol.session_messages.All()) {
    if (session != 6) continue;
    MeetingKey key;
    uint64_t delay_ms = 0;
    ASSERT_THAT(carol.meeting().ExtractMeetingKeyFromMCMMessage(key, generations.emplace_back(),
                                                                delay_ms, message),
                Succeeds());
  }
  ASSERT_THAT(generations, ::testing::Not(IsEmpty()));
  EXPECT_EQ(generations.back(), generation);
  EXPECT_LE(generations.size(), 3u) << "the newest and those that peers may still send under";
  EXPECT_EQ(std::ranges::adjacent_find(generations, std::greater_equal<>()), generations.end())
      << "oldest first, and none twice";
  EXPECT_TRUE(room.IsInAgreement());
}

}  // namespace
}  // namespace orvane::test
