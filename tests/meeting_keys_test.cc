// Who can read what in a meeting, as people come and go.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keys/device_key.h"
#include "orvane/settings.h"
#include "testing/room/meeting_world.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::SizeIs;

const MeetingParticipant kEverybody;

// A conference-manager packet, with what its receiver has to be told about it.
struct Message {
  Message(const Seat& from, const MeetingParticipant& to, uint32_t tag = 1)
      : sender(from.me.muid.toString()), tag(tag) {
    generation =
        from.meeting().EncryptForConfMgr(packet, "chat", sender, tag, to).GetResultOrRethrow();
  }

  bool OpensFor(const Seat& reader, const MeetingParticipant& peer) const {
    std::string text;
    return reader.meeting().DecryptForConfMgr(text, packet, sender, tag, generation, peer) &&
           text == "chat";
  }

  std::string packet;
  std::string sender;
  uint32_t tag;
  uint32_t generation;
};

class MeetingKeysTest : public ::testing::Test, public MeetingWorld {
 protected:
  Bytes StreamKey(const ErrorOrResult<MeetingKey>& key) {
    return DeriveEncryptionKey(key.GetResultOrRethrow(), room.desc.meeting_id,
                               room.desc.meeting_uuid, alice.me.muid, 7)
        .first;
  }

  Seat& alice = Join("alice");
  Seat& bob = Join("bob");
  Seat& carol = Join("carol");
};

TEST_F(MeetingKeysTest, ThreeJoinAndShareTheCodeTheListAndTheMedia) {
  const std::string code = alice.client.device_key()->PublicSigningKeySecurityCode();
  const Bytes packet = bob.Encrypt("hello", /*tag=*/3);
  for (Seat* seat : {&alice, &bob, &carol}) {
    SCOPED_TRACE(seat->client.uid.str());
    EXPECT_EQ(seat->meeting().GetMeetingLeaderSecurityCode().GetResultOrRethrow(), code);
    EXPECT_THAT(seat->Keyed(), ElementsAre("alice", "bob", "carol"));
    EXPECT_THAT(seat->meeting().GetParticipantInfo().keyed, SizeIs(3));
    EXPECT_TRUE(seat->meeting().IsPQCProtected());
    EXPECT_EQ(seat->key_ready_notices, 1);
    EXPECT_EQ(seat->security_code_changes, 0);
    EXPECT_THAT(seat->client.app.errors.All(), IsEmpty());

    EXPECT_THAT(seat->Decrypt(packet, bob, 3), Optional(std::string("hello")));
    EXPECT_FALSE(seat->Decrypt(packet, carol, 3));
    EXPECT_FALSE(seat->Decrypt(packet, bob, 4));
  }
  EXPECT_EQ(alice.rotations.All().front().delay_ms, 0);
  EXPECT_EQ(alice.rotations.All().back().delay_ms, 2000);
  EXPECT_FALSE(carol.Key(1)) << "a newcomer must not be able to read what came before";
}

TEST_F(MeetingKeysTest, ConferenceManagerPacketsAreBoundToSenderTagAndPair) {
  Message to_all(bob, kEverybody);
  EXPECT_TRUE(to_all.OpensFor(alice, kEverybody));
  EXPECT_TRUE(to_all.OpensFor(carol, kEverybody));

  // A media process that is handed the raw key reads the same packet.
  const auto [key, generation] = carol.meeting().GetConfMgrEncryptKey(kEverybody).GetResult();
  EXPECT_EQ(generation, to_all.generation);
  EXPECT_EQ(key, carol.meeting().GetConfMgrDecryptKey(generation, kEverybody).GetResult());
  std::string text;
  EXPECT_TRUE(aesgcm::DecryptForConfMgrE2EE(text, ToString(key), to_all.packet, to_all.sender,
                                            room.desc.meeting_id, room.desc.meeting_uuid, 1));

  Message forged = to_all;
  forged.sender = carol.me.muid.toString();
  EXPECT_FALSE(forged.OpensFor(alice, kEverybody));
  to_all.tag = 5;
  EXPECT_FALSE(to_all.OpensFor(alice, kEverybody));

  const Message whisper(bob, carol.me);
  EXPECT_TRUE(whisper.OpensFor(carol, bob.me));
  EXPECT_FALSE(whisper.OpensFor(alice, bob.me)) << "not even the leader reads it";
  EXPECT_FALSE(whisper.OpensFor(alice, kEverybody));
}

TEST_F(MeetingKeysTest, KeysLeaveTheLibraryObfuscatedExceptOnAVirtualDesktop) {
  const uint32_t generation = alice.Generation();
  const auto obfuscated = alice.meeting().GetMeetingKey(generation);
  EXPECT_NE(obfuscated.GetResult(), alice.Key(generation));
  const Bytes stream_key = StreamKey(obfuscated);
  EXPECT_EQ(StreamKey(bob.meeting().GetMeetingKey(generation)), stream_key);
  EXPECT_THAT(carol.meeting().GetMeetingKey(1), FailsWith(ErrorCode::kKeyGenerationNotFound));

  const Bytes pair_key = StreamKey(alice.meeting().GetPairwiseMeetingKey(bob.me));
  EXPECT_EQ(StreamKey(bob.meeting().GetPairwiseMeetingKeyWithGen(alice.me, generation)), pair_key);
  EXPECT_NE(StreamKey(bob.meeting().GetPairwiseMeetingKeyWithGen(alice.me, generation - 1)),
            pair_key);
  EXPECT_NE(StreamKey(alice.meeting().GetPairwiseMeetingKey(carol.me)), pair_key);

  const Settings usual = *GetSettings();
  Settings vdi = usual;
  vdi.is_vdi = true;
  SetSettings(vdi);
  const auto raw = alice.meeting().GetMeetingKey(generation);
  EXPECT_EQ(raw.GetResult(), alice.Key(generation));
  EXPECT_EQ(StreamKey(raw), stream_key);
  SetSettings(usual);
}

TEST_F(MeetingKeysTest, AMediaProcessIsSentEveryKeyWhileItsSessionIsOpen) {
  std::vector<uint32_t> expected;
  for (const Seat::Rotation& past : bob.rotations.All()) expected.push_back(past.generation);
  expected.push_back(bob.Generation() + 1);
  bob.meeting().InitiateMCMCryptoSession(9);
  Join("dave");
  bob.meeting().EndMCMCryptoSession(9);
  Join("erin");

  std::vector<uint32_t> generations;
  MeetingKey key;
  uint64_t delay_ms = 0;
  for (const auto& [session, message] : bob.session_messages.All()) {
    uint32_t& generation = generations.emplace_back();
    ASSERT_THAT(bob.meeting().ExtractMeetingKeyFromMCMMessage(key, generation, delay_ms, message),
                Succeeds());
    EXPECT_EQ(session, 9);
    EXPECT_EQ(key, alice.Key(generation));
  }
  EXPECT_EQ(generations, expected);
  EXPECT_THAT(bob.meeting().ExtractMeetingKeyFromMCMMessage(key, generations[0], delay_ms, ""),
              FailsWith(ErrorCode::kGeneric, "not a meeting key message"));
}

TEST_F(MeetingKeysTest, ALeaverGetsNoNewSeedAndTheOldGenerationClosesOnTime) {
  const uint32_t old_generation = alice.Generation();
  const Bytes old_packet = bob.Encrypt("before");
  const Message old_chat(bob, kEverybody);
  const Message old_record(bob, kEverybody, /*tag=*/2);

  // Carol's client goes on listening after the server has reported her gone.
  room.RemoveItemsOf(carol.me);
  alice.meeting().OnParticipantLeave(carol.me, {});
  RunUntil([&] { return bob.Generation() > old_generation; }, "a rotation", 13s);
  EXPECT_FALSE(carol.Key(bob.Generation()));
  EXPECT_FALSE(carol.Decrypt(bob.Encrypt("after"), bob));

  RunFor(9s);
  EXPECT_TRUE(bob.Decrypt(old_packet, bob));
  EXPECT_TRUE(old_chat.OpensFor(bob, kEverybody));
  RunFor(2s);
  EXPECT_FALSE(bob.Decrypt(old_packet, bob));
  EXPECT_FALSE(old_chat.OpensFor(bob, kEverybody));
  EXPECT_TRUE(old_record.OpensFor(bob, kEverybody)) << "tag 2 is exempt";

  EXPECT_THAT(bob.Keyed(), ElementsAre("alice", "bob"));
  EXPECT_THAT(Seat::UserIds(bob.info().left), ElementsAre("carol"));
  EXPECT_EQ(bob.info().total_left, 1);
  EXPECT_THAT(bob.meeting().GetPairwiseMeetingKey(carol.me), FailsWith(ErrorCode::kGeneric));
}

TEST_F(MeetingKeysTest, ADepartureThatTheServerKeepsQuietIsNoticedOnTheBoard) {
  const uint32_t old_generation = alice.Generation();
  room.RemoveItemsOf(carol.me);
  RunUntil([&] { return bob.Keyed().size() == 2; }, "the list to drop her", 15s);
  EXPECT_FALSE(carol.Key(old_generation + 1));
}

TEST_F(MeetingKeysTest, AKickedUserIsRejectedOnReturnEvenFromAnotherDeviceAndByTheNextLeader) {
  room.Kick(carol);
  Agree();
  EXPECT_THAT(Seat::UserIds(bob.info().kicked), ElementsAre("carol"));
  room.SetLeader(bob);
  Agree();

  MeetingClient& phone = NewClient("carol");
  ASSERT_TRUE(phone.SignIn().ok);
  Seat& again = room.Join(phone);
  RunFor(5s);
  EXPECT_EQ(bob.rejected.Next(), again.me);
  EXPECT_EQ(bob.client.app.errors.Next().get_error_code(), ErrorCode::kMeetingLockRejection);
  EXPECT_EQ(phone.app.errors.Next().get_error_msg(), "Unable to join, rejected by host.");
  EXPECT_THAT(again.meeting().GetLatestMeetingKeyGeneration(),
              FailsWith(ErrorCode::kKeyGenerationNotFound));
  EXPECT_THAT(alice.Keyed(), ElementsAre("alice", "bob"));
}

TEST_F(MeetingKeysTest, AQuietMeetingStaysHealthyAndRotatesEveryFiveMinutes) {
  const uint32_t generation = alice.Generation();
  RunFor(290s);
  EXPECT_EQ(carol.Generation(), generation);
  RunFor(15s);
  EXPECT_EQ(carol.Generation(), generation + 1) << "under a challenge that has been renewed";
  EXPECT_TRUE(room.IsInAgreement());
  EXPECT_THAT(carol.client.app.errors.All(), IsEmpty());
}

}  // namespace
}  // namespace orvane::test
