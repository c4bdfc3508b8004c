#include "meeting/joined_meeting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/hex.h"
#include "core/versioned_bytes.h"
#include "crypto/labels.h"
#include "crypto/woof_hasher.h"
#include "keys/device_key.h"
#include "meeting/lpl/link.h"
#include "proto/client/meeting_message.pb.h"
#include "testing/room/meeting_world.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/heap.h"
#include "testing/runtime/no_room_for_threads.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two kinds of rejection have the same layout, and differ in their labels.
Bytes RejectionBy(const Seat& signer, std::string_view label) {
  client::MeetingRejectionSigMaterial material;
  material.mutable_transport();
  material.set_rejected(true);
  client::MeetingRejectionRequest request;
  request.set_sig(signer.client.device_key()->Sign(label, woofSha256(material)).to_string());
  return prependLatestVersion(request.SerializeAsString());
}

size_t CountLines(const Seat& seat, std::string_view text) {
  return std::ranges::count_if(seat.client.app.log.All(), [&](const LogLine& line) {
    return line.text.find(text) != std::string::npos;
  });
}

// Whether a thread of this process has that name.
bool HasThreadNamed(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

class JoinedMeetingTest : public ::testing::Test, public MeetingWorld {};

TEST_F(JoinedMeetingTest, SeedsThatOvertakeTheNewsOfTheirLeaderSurviveAFloodOfJunk) {
  Seat& alice = Join("alice");
  Seat& bob = Join("bob");
  Seat& carol = Join("carol");
  const auto flood_as = [&](const Seat& author) {
    for (int i = 0; i < 100; ++i) room.PostTo({author.me, "mk", {1, 2, 3}}, carol.me);
  };

  flood_as(alice);
  alice.meeting().SetLeader(bob.me);
  bob.meeting().SetLeader(bob.me);
  RunFor(3s);
  flood_as(bob);
  Settle();
  const uint32_t generation = bob.Generation();
  EXPECT_FALSE(carol.Key(generation));

  room.SetLeader(bob);
  Agree();
  EXPECT_EQ(carol.Generation(), generation);
  EXPECT_EQ(CountLines(carol, "previously received meeting seed"),
            2 * StagedSeeds::kMaxPerAuthor - 1);
}

// Items that do not open are kept for a leader who may not have been named yet. The board names
// their authors, and may name a new one for each.
TEST_F(JoinedMeetingTest, JunkSeedsFromManyAuthorsAreKeptWithinABound) {
  Join("alice");
  Seat& bob = Join("bob");
  const size_t before = HeapBytes();
  for (uint64_t author = 1; author <= 500; ++author) {
    const MeetingParticipant stranger{.muid = {ToBytes("stranger" + std::to_string(author))},
                                      .unique_uid = 1000 + author};
    room.PostTo({stranger, "mk", Bytes(64 << 10, 1)}, bob.me);
    room.PostTo({stranger, "mk", Bytes(12 << 10, 1)}, bob.me);
  }
  Settle();
  // 38 MB without a bound on the whole queue.
  EXPECT_LT(HeapBytes(), before + 6 * kMiB);
  EXPECT_TRUE(room.IsInAgreement());
}

// A kick bars the user from any device, and the list keeps the kicked within a bound on their
// bytes that counts their names, which the host passes on from the board. Carol is kicked, then
// Mallory under a name of a mebibyte: when Carol comes back on her device, under a new unique id,
// the leader who kicked her still turns her away.
TEST_F(JoinedMeetingTest, AKickedUserStaysOutWhateverNameTheNextOneKickedHas) {
  Seat& alice = Join("alice");
  Join("bob");
  Seat& carol = Join("carol");
  Seat& mallory = Join("mallory");
  Agree();
  room.Kick(carol);
  Agree();
  room.Rename(mallory, std::string(lpl::State::max_past_bytes, 'x'));
  RunFor(12s);
  room.Kick(mallory);
  Agree();
  room.Enter(carol);
  RunFor(30s);
  const uint32_t generation = alice.Generation();
  EXPECT_FALSE(carol.Key(generation)) << "Carol holds generation " << generation;
}

// The lists keep ids whole, as they are matched, so a participant whose ids, as the host passes
// them on, are longer than anybody's is refused at intake: its key pack is never taken, and it
// is never keyed.
TEST_F(JoinedMeetingTest, AParticipantWithIdsTooLongForTheListsIsNeverKeyed) {
  Seat& alice = Join("alice");
  Seat& bob = Join("bob");
  Seat& mallory = room.AddSeat(Client("mallory"));
  mallory.me.muid = {Bytes(lpl::kMaxParticipantIdBytes + 1, 'm')};
  room.Enter(mallory);
  RunFor(30s);
  EXPECT_FALSE(mallory.Key(alice.Generation()));
  EXPECT_GT(CountLines(alice, "of a participant whose ids take"), 0U);
  for (const Seat* seat : {&alice, &bob}) {
    EXPECT_TRUE(std::ranges::none_of(seat->info().keyed, [&](const ParticipantInfoUser& user) {
      return user.get_participant() == mallory.me;
    })) << seat->me.printf();
  }
}

// The leader writes each name into its links as the host passes it on from the board, and a
// follower refuses a link that inflates to more than lpl::kMaxLinkSize. One rename that long,
// which deflates to a few KiB, ends nobody's call: the followers take the list with the new name,
// cut to the length that every list keeps.
TEST_F(JoinedMeetingTest, OneLongNameEndsNobodysCall) {
  Join("alice");
  Seat& bob = Join("bob");
  Seat& carol = Join("carol");
  Agree();
  const std::string long_name(lpl::kMaxLinkSize, 'x');
  room.Rename(bob, long_name);
  RunFor(150s);
  for (const Seat* follower : {&bob, &carol}) {
    EXPECT_EQ(CountLines(*follower, "heartbeat failure, aborting"), 0U) << follower->me.printf();
    const auto& keyed = follower->info().keyed;
    EXPECT_TRUE(std::ranges::any_of(
        keyed,
        [&](const ParticipantInfoUser& user) {
          const std::string& name = user.get_participant().profile.user_name;
          return name.size() == lpl::kMaxUserNameBytes && long_name.starts_with(name);
        }))
        << follower->me.printf() << " shows no list with the new name";
  }
}

// What the meeting worker was to handle would be lost, and the meeting's state with it.
TEST_F(JoinedMeetingTest, AnItemThatNoThreadCanHandleAbortsTheMeeting) {
  Seat& alice = Join("alice");
  // The worker lets its thread go once it has idled for a while; the next item needs a new one.
  // Named "orvane_meeting_worker", which the platform cuts to 15 characters.
  PumpUntil([] { return !HasThreadNamed("orvane_meeting_"); }, "the meeting worker to idle");
  {
    const NoRoomForThreads no_room;
    // The host is told to leave at the first; a second item lost before it does says nothing new.
    room.PostTo({alice.me, "mk", {1, 2, 3}}, alice.me);
    room.PostTo({alice.me, "mk", {1, 4, 5}}, alice.me);
    PumpUntil([&] { return CountLines(alice, "unable to queue a task") == 2; }, "two refusals");
    PumpUntil([&] { return !alice.aborts.All().empty(); }, "an abort");
  }
  EXPECT_THAT(
      alice.aborts.All(),
      ::testing::ElementsAre(::testing::HasSubstr("a task of the meeting could not be queued")));
  EXPECT_THAT(alice.client.app.errors.Next().get_error_msg(),
              ::testing::HasSubstr("could not be queued"));
  EXPECT_EQ(alice.client.app.errors.size(), 1U);
}

TEST_F(JoinedMeetingTest, ARejectionCountsOnlyFromTheLeaderAndUnderItsOwnLabel) {
  Seat& alice = Join("alice");
  Seat& bob = Join("bob");
  Seat& carol = Join("carol");
  const auto told_after = [&](const Seat& author, const char* type, const Bytes& payload) {
    carol.client.app.errors.Clear();
    room.PostTo({author.me, type, payload}, carol.me);
    Settle();
    const auto errors = carol.client.app.errors.All();
    return errors.empty() ? "" : errors.front().get_error_msg();
  };
  const Bytes refusal = RejectionBy(alice, labels::kSigMeetingRejection);
  const Bytes locked_out = RejectionBy(alice, labels::kSigMeetingLockRejection);
  const Bytes by_bob = RejectionBy(bob, labels::kSigMeetingRejection);

  EXPECT_EQ(told_after(alice, "mr", refusal), "Unable to join, rejected by host.");
  EXPECT_EQ(told_after(alice, "mlr", locked_out), "Meeting is locked by host, unable to join.");
  EXPECT_EQ(told_after(alice, "mr", locked_out), "");
  EXPECT_EQ(told_after(alice, "mlr", refusal), "");
  EXPECT_EQ(told_after(alice, "mr", by_bob), "");
  EXPECT_EQ(told_after(bob, "mr", by_bob), "");
}

TEST_F(JoinedMeetingTest, OneBadItemOnTheBoardKeepsNobodyElseFromBeingKeyed) {
  Seat& alice = Join("alice");
  const auto stranger = [](uint64_t id) {
    return MeetingParticipant{.muid = {ToBytes("stranger")}, .unique_uid = id};
  };
  room.Post({stranger(101), kPKPItemType, {kLatestMessageVersion}});
  room.Post({stranger(102), kPKPItemType, {kLatestMessageVersion, 0xff}});
  room.Post({stranger(103), kPKPItemType, {kLatestMessageVersion + 1}});
  room.Post({stranger(104), "unknown", {kLatestMessageVersion}});
  room.SetValue("the host's own", {0});
  room.SetValue("no key pack", {kLatestMessageVersion, 0xff});
  RunFor(10s);

  Seat& bob = Join("bob");
  EXPECT_THAT(bob.Keyed(), ElementsAre("alice", "bob"));
  EXPECT_EQ(CountLines(alice, "sending meeting rejection"), 2);
  EXPECT_THAT(alice.client.app.errors.All(), IsEmpty());
}

TEST_F(JoinedMeetingTest, AnUnreadableChallengeCostsOnlyItsOwnerTheNextKey) {
  Seat& alice = Join("alice");
  Seat& bob = Join("bob");
  Seat& mallory = Join("mallory");
  room.SetValue(StrCat("lpl_mkc_", hexEncode(mallory.me.muid.id), "_", mallory.me.unique_uid),
                {kLatestMessageVersion + 1});

  Seat& carol = room.Join(Client("carol"));
  RunUntil([&] { return carol.Generation() > 0 && bob.Generation() == carol.Generation(); });
  EXPECT_TRUE(alice.Decrypt(carol.Encrypt("hello"), carol));
  EXPECT_FALSE(mallory.Key(carol.Generation()));
  EXPECT_TRUE(mallory.client.app.HasLogged("meeting key challenge missing"));
}

TEST_F(JoinedMeetingTest, ARekeyDoesNotWaitForEverForTheList) {
  room.on_write = [](const std::string& key, Bytes&, Seat&) { return key != lpl::kHeartbeatKey; };
  Seat& alice = room.Join(Client("alice"));
  RunUntil([&] { return alice.client.app.HasLogged("failed to rekey"); });
  EXPECT_EQ(alice.Generation(), 0);

  // The pauses between attempts are in real time.
  room.on_write = nullptr;
  PumpUntil([&] {
    RunFor(1s);
    return room.IsInAgreement();
  });
}

// The board drops the seed box that the leader sends Bob as he joins. His verified list names a
// generation that he has no seed for, and although he has never encrypted, he asks the leader
// again, as every follower does, and is keyed.
TEST_F(JoinedMeetingTest, ANewcomerWhoseSeedTheBoardDropsAsksAgain) {
  Seat& alice = Join("alice");
  int dropped = 0;
  room.on_item = [&](BulletinBoardItem& item, Seat& recipient) {
    const bool drop = item.type == kMeetingSeedItemType && &recipient != &alice && dropped == 0;
    dropped += drop ? 1 : 0;
    return drop ? Room::Verdict::kDrop : Room::Verdict::kDeliver;
  };
  Seat& bob = room.Join(Client("bob"));
  RunUntil([&] { return dropped == 1; }, "the seed box to Bob", 20s);
  EXPECT_NO_THROW(Agree());
  EXPECT_EQ(bob.Generation(), alice.Generation());
  // He had nothing to stop, and his host is told of no failure.
  EXPECT_THAT(bob.client.app.errors.All(), IsEmpty());
}

// The board drops the first seed box that the leader sends Bob, the only box of the pair that
// carries the key encapsulation, and Bob, who never derived the pair's key, cannot open the boxes
// after it. He asks again, and the leader's next box to him carries an encapsulation of its own.
TEST_F(JoinedMeetingTest, AFollowerWhoseFirstSeedBoxIsDroppedOpensTheNextOne) {
  Seat& alice = Join("alice");
  Seat& carol = Join("carol");
  bool dropped = false;
  int later = 0;
  room.on_item = [&](BulletinBoardItem& item, Seat& recipient) {
    if (item.type != kMeetingSeedItemType || &recipient == &alice || &recipient == &carol) {
      return Room::Verdict::kDeliver;
    }
    if (std::exchange(dropped, true)) {
      ++later;
      return Room::Verdict::kDeliver;
    }
    return Room::Verdict::kDrop;
  };
  Seat& bob = room.Join(Client("bob"));
  RunUntil([&] { return dropped; }, "the first seed box to Bob", 20s);
  room.Leave(carol);
  RunUntil([&] { return later > 0; }, "a later seed box to Bob", 20s);
  EXPECT_NO_THROW(Agree()) << later << " later boxes reached Bob";
  EXPECT_EQ(bob.Generation(), alice.Generation());
}

// Junk that Carol is handed while Alice leads stays staged until she is told that Bob leads, and
// Bob's first box to her, which overtakes that news, is staged behind it. Returns how often she
// found that her list named a generation that she had no seed for.
size_t JunkBeforeANewLeader(MeetingWorld& world,
                            const std::function<MeetingParticipant(size_t)>& author, size_t authors,
                            size_t each) {
  Room& room = world.room;
  Seat& alice = world.Join("alice");
  Seat& bob = world.Join("bob");
  Seat& carol = world.Join("carol");
  for (size_t visit = 0; visit < authors; ++visit) {
    for (size_t i = 0; i < each; ++i) room.PostTo({author(visit), "mk", {1, 2, 3}}, carol.me);
  }
  world.Settle();
  alice.meeting().SetLeader(bob.me);
  bob.meeting().SetLeader(bob.me);
  world.RunFor(3s);
  world.Settle();
  EXPECT_FALSE(carol.Key(bob.Generation()));

  room.SetLeader(bob);
  EXPECT_NO_THROW(world.Agree());
  EXPECT_EQ(carol.Generation(), bob.Generation());
  return CountLines(carol, "no seed for generation");
}

// Mallory joins and leaves again and again, each time under a new unique id, and posts Carol junk
// seed boxes at each visit. They count against one quota, that of her meeting user id, and Bob's
// first box is kept and opens once Carol knows that he leads.
TEST_F(JoinedMeetingTest, JunkFromARejoiningParticipantKeepsNobodyFromTheNextLeadersKey) {
  const auto mallory = [](size_t visit) {
    return MeetingParticipant{.muid = {ToBytes("mallory")}, .unique_uid = 1000 + visit};
  };
  EXPECT_EQ(
      JunkBeforeANewLeader(*this, mallory, StagedSeeds::kMaxPayloads / StagedSeeds::kMaxPerAuthor,
                           StagedSeeds::kMaxPerAuthor),
      0U);
}

// The board names a new author for every place of the queue, so that Bob's first box is not kept.
// It could as well drop it. Carol cannot open his later box, finds her list ahead of her key, asks
// again, and is keyed.
TEST_F(JoinedMeetingTest, ABoardThatCrowdsOutTheNextLeadersFirstBoxOnlyDelaysTheKey) {
  const auto stranger = [](size_t author) {
    return MeetingParticipant{.muid = {ToBytes("stranger" + std::to_string(author))},
                              .unique_uid = 1000 + author};
  };
  EXPECT_GT(JunkBeforeANewLeader(*this, stranger, StagedSeeds::kMaxPayloads, 1), 0U);
}

}  // namespace
}  // namespace orvane::test
