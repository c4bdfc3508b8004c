// Who can read what in a meeting, as people come and go.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "keys/device_key.h"
#include "meeting/keying/secret_key_seeds.h"
#include "meeting/keying/seed_message_packager.h"
#include "meeting/media/encrypt_key_scheduler.h"
#include "meeting/media/standalone_meeting_crypto.h"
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

// Checks which members of a meeting can open which packets while people join, leave, are kicked or
// drop out unannounced. The fixture seats three clients and tests compare them by generation
// number, by raw key and by what they can decrypt. Packets go either through the meeting object
// itself, wrapped in Message, or through a separate media crypto in MediaProcess, which learns its
// keys from the session messages recorded at its owner's seat. Rotations and expiries depend on
// the world's clock, so a test has to run the world before it looks for them. The
// default-constructed participant here addresses the whole meeting rather than one peer.
const MeetingParticipant kEverybody;

// A conference-manager packet, with what its receiver has to be told about it.
struct Message {
  // Keeps the generation that the encryption returns, as the receiver has to name it to decrypt. A
  // failed encryption throws here, so no test goes on with an empty packet.
  Message(const Seat& from, const MeetingParticipant& to, uint32_t tag = 1)
      : sender(from.me.muid.toString()), tag(tag) {
    generation =
        from.meeting().EncryptForConfMgr(packet, "chat", sender, tag, to).GetResultOrRethrow();
  }

  // `peer` is given from the reader's side: for a packet that Bob sent to Carol alone, Carol
  // passes Bob, and for one to the whole meeting everybody passes kEverybody. Comparing the text
  // means that a decryption into something else counts as not opened.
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
  // Holds the meeting ids, the muid and the last argument fixed, so two results differ only if the
  // meeting keys do. That lets tests compare keys that the library does not hand out raw. An error
  // in place of a key is thrown.
  Bytes StreamKey(const ErrorOrResult<MeetingKey>& key) {
    return DeriveEncryptionKey(key.GetResultOrRethrow(), room.desc.meeting_id,
                               room.desc.meeting_uuid, alice.me.muid, 7)
        .first;
  }

  // The order of these members is the order of joining, and the tests rely on it: Alice comes
  // first and leads, and Carol comes last and so holds no generation 1.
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
    // Alice and Bob have gone through further rotations since their own join, yet each is told
    // only once that a key is ready.
    EXPECT_EQ(seat->key_ready_notices, 1);
    EXPECT_EQ(seat->security_code_changes, 0);
    EXPECT_THAT(seat->client.app.errors.All(), IsEmpty());

    EXPECT_THAT(seat->Decrypt(packet, bob, 3), Optional(std::string("hello")));
    // The packet is Bob's under tag 3. Taking it for Carol's, or for one with tag 4, must fail
    // even for a reader who holds the right key.
    EXPECT_FALSE(seat->Decrypt(packet, carol, 3));
    EXPECT_FALSE(seat->Decrypt(packet, bob, 4));
  }
  // The meeting's first key comes with no delay, but the one for the last join with 2000 ms. A
  // test that needs a new generation in use has to run the clock past that.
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
  // The last argument is the tag, 1 by default in Message. The sender and the two meeting ids have
  // to match those used in encrypting.
  EXPECT_TRUE(aesgcm::DecryptForConfMgrE2EE(text, ToString(key), to_all.packet, to_all.sender,
                                            room.desc.meeting_id, room.desc.meeting_uuid, 1));

  // Only the claimed sender changes in the copy; the bytes, the tag and the generation stay true,
  // so a failure can come from nothing else.
  Message forged = to_all;
  forged.sender = carol.me.muid.toString();
  EXPECT_FALSE(forged.OpensFor(alice, kEverybody));
  // This alters the message itself, so it has to stay below the checks that need its true tag, and
  // below the copy.
  to_all.tag = 5;
  EXPECT_FALSE(to_all.OpensFor(alice, kEverybody));

  const Message whisper(bob, carol.me);
  EXPECT_TRUE(whisper.OpensFor(carol, bob.me));
  EXPECT_FALSE(whisper.OpensFor(alice, bob.me)) << "not even the leader reads it";
  // The key for everybody does not open it either: a pairwise packet is under a key of its own,
  // not merely marked for one receiver.
  EXPECT_FALSE(whisper.OpensFor(alice, kEverybody));
}

TEST_F(MeetingKeysTest, KeysLeaveTheLibraryObfuscatedExceptOnAVirtualDesktop) {
  const uint32_t generation = alice.Generation();
  const auto obfuscated = alice.meeting().GetMeetingKey(generation);
  EXPECT_NE(obfuscated.GetResult(), alice.Key(generation));
  const Bytes stream_key = StreamKey(obfuscated);
  // The two clients' results may look different, but the same stream key has to come out of both.
  EXPECT_EQ(StreamKey(bob.meeting().GetMeetingKey(generation)), stream_key);
  EXPECT_THAT(carol.meeting().GetMeetingKey(1), FailsWith(ErrorCode::kKeyGenerationNotFound));

  const Bytes pair_key = StreamKey(alice.meeting().GetPairwiseMeetingKey(bob.me));
  EXPECT_EQ(StreamKey(bob.meeting().GetPairwiseMeetingKeyWithGen(alice.me, generation)), pair_key);
  // Bob was already in for the generation before, so this yields a key and not an error. It has to
  // differ, as pair keys change with the generation.
  EXPECT_NE(StreamKey(bob.meeting().GetPairwiseMeetingKeyWithGen(alice.me, generation - 1)),
            pair_key);
  EXPECT_NE(StreamKey(alice.meeting().GetPairwiseMeetingKey(carol.me)), pair_key);

  // The settings are global, so the usual ones are kept and put back at the end; otherwise later
  // tests in the process would run as on a virtual desktop.
  const Settings usual = *GetSettings();
  Settings vdi = usual;
  vdi.is_vdi = true;
  SetSettings(vdi);
  const auto raw = alice.meeting().GetMeetingKey(generation);
  EXPECT_EQ(raw.GetResult(), alice.Key(generation));
  // The derivation takes either form of the key, so the media come out the same whichever form the
  // host is given.
  EXPECT_EQ(StreamKey(raw), stream_key);
  SetSettings(usual);
}

// A media process of `owner`'s: the crypto sessions' messages are all that it has.
class MediaProcess {
 public:
  // Opening the session makes the owner's meeting send it key messages, which the seat only
  // records. The crypto has no key until the world has settled and Feed has been called, in that
  // order.
  MediaProcess(Seat& owner, uint64_t session, IClock* clock)
      : crypto(std::make_shared<aesgcm::StandaloneE2EEMeetingCrypto>(
            nullptr, encryptKeySchedulerFactory(clock))),
        owner_(owner),
        session_(session) {
    owner.meeting().InitiateMCMCryptoSession(session);
  }

  // Feeds it the messages that its session has been sent since the last call, and returns their
  // generations.
  std::vector<uint32_t> Feed() {
    std::vector<uint32_t> generations;
    const std::vector<Seat::SessionMessage> all = owner_.session_messages.All();
    // fed_ indexes the seat's whole record, so messages for other sessions are skipped but still
    // counted. With three messages, the second for another session, one call returns two
    // generations and leaves fed_ at 3; the next starts from there.
    for (; fed_ < all.size(); ++fed_) {
      const auto& [session, message] = all[fed_];
      if (session != session_) continue;
      MeetingKey key;
      uint64_t delay_ms = 0;
      // emplace_back() adds a zero and returns a reference to it, which the extraction fills in.
      // The extraction serves only to learn and check the generation; the crypto is given the
      // untouched message below.
      EXPECT_THAT(owner_.meeting().ExtractMeetingKeyFromMCMMessage(key, generations.emplace_back(),
                                                                   delay_ms, message),
                  Succeeds());
      crypto->MessageFromIMeeting(reinterpret_cast<const uint8_t*>(message.data()), Size(message));
    }
    return generations;
  }

  Bytes Encrypt(const std::string& plaintext) const {
    const Bytes& muid = owner_.me.muid.id;
    uint32_t size = 0;
    // `size` first holds the estimate, which sets the buffer's length, and then the length that
    // Encrypt really wrote, to which the packet is cut.
    crypto->CiphertextSizeEstimate(size, Size(plaintext), kWidth);
    Bytes packet(size);
    if (!crypto->Encrypt(packet.data(), size, ByteView(plaintext).data(), Size(plaintext),
                         muid.data(), Size(muid), 0, kWidth)) {
      throw std::runtime_error("the media process cannot encrypt");
    }
    packet.resize(size);
    return packet;
  }

  // The key is looked up by the sender's muid, not by that of the process that reads.
  std::optional<std::string> Decrypt(const Bytes& packet, const MediaProcess& sender) const {
    const Bytes& muid = sender.owner_.me.muid.id;
    Bytes plaintext(packet.size());
    uint32_t size = 0;
    if (!crypto->Decrypt(plaintext.data(), size, packet.data(), Size(packet), muid.data(),
                         Size(muid), 0, kWidth)) {
      return std::nullopt;
    }
    return ToString(ByteView(plaintext.data(), size));
  }

  // Reads the generation from the packet, so it shows what Encrypt really used and not just what
  // the crypto reports.
  uint32_t Generation(const Bytes& packet) const {
    return crypto->GetGeneration(packet.data(), Size(packet), kWidth);
  }

  const std::shared_ptr<aesgcm::IE2EEMeetingCrypto> crypto;

 private:
  static constexpr uint32_t kWidth = 2;
  static uint32_t Size(ByteView bytes) { return static_cast<uint32_t>(bytes.size()); }

  Seat& owner_;
  const uint64_t session_;
  size_t fed_ = 0;
};

// Alice's media process opens once the meeting has rotated twice, and Bob's after one more.
TEST_F(MeetingKeysTest, AMediaProcessOpenedLateEncryptsUnderTheNewestKeyAndReadsWhatPeersSend) {
  MediaProcess alices(alice, 7, &clock);
  Settle();
  alices.Feed();
  EXPECT_EQ(alices.crypto->GetEncryptGeneration(), alice.Generation())
      << "and not the oldest it was sent";
  const Bytes older = alices.Encrypt("older");
  Join("dave");
  // The new key is fed before the clock moves, so that its delay of 2000 ms has run out in the
  // crypto's scheduler after these 3 s.
  alices.Feed();
  RunFor(3s);
  const uint32_t newest = alice.Generation();
  ASSERT_EQ(alices.Generation(alices.Encrypt("x")), newest);

  // Bob's session opens only after Dave's rotation, so whatever it knows of earlier generations
  // has to be replayed to it.
  MediaProcess bobs(bob, 9, &clock);
  Settle();
  const std::vector<uint32_t> replayed = bobs.Feed();
  EXPECT_EQ(bobs.crypto->GetEncryptGeneration(), newest);
  ASSERT_THAT(replayed, ::testing::Contains(newest - 1));
  EXPECT_EQ(replayed.back(), newest);
  // The search finds a neighbour that is not greater than the one before it: 3, 4, 5 gives none,
  // while 3, 3 or 4, 3 would be found.
  EXPECT_EQ(std::ranges::adjacent_find(replayed, std::greater_equal<>()), replayed.end())
      << "oldest first, and none twice";
  EXPECT_THAT(bobs.Decrypt(alices.Encrypt("newest"), alices), Optional(std::string("newest")));
  EXPECT_THAT(alices.Decrypt(bobs.Encrypt("back"), bobs), Optional(std::string("back")));
  EXPECT_THAT(bobs.Decrypt(older, alices), Optional(std::string("older")))
      << "a packet under the generation before may still be on its way";

  // Every later key reaches it while its session is open, and none after.
  Join("erin");
  Settle();
  EXPECT_THAT(bobs.Feed(), ElementsAre(bob.Generation()));
  bob.meeting().EndMCMCryptoSession(9);
  Join("frank");
  Settle();
  EXPECT_THAT(bobs.Feed(), IsEmpty());
  MeetingKey key;
  uint32_t generation = 0;
  uint64_t delay_ms = 0;
  EXPECT_THAT(bob.meeting().ExtractMeetingKeyFromMCMMessage(key, generation, delay_ms, ""),
              FailsWith(ErrorCode::kGeneric, "not a meeting key message"));
}

// A media process that stays up while its IMeeting is left and joined again, and is sent the new
// join's keys, encrypts under those: Carol, who took part only in the earlier join, reads none of
// what it sends, and Bob, who is in the new one, reads it.
TEST_F(MeetingKeysTest, AMediaProcessThatOutlivesAJoinTakesOnTheNewJoinsKeys) {
  // Each return of Carol's raises the generation, so that the numbers of the new join stay below
  // the old one.
  for (int round = 0; round < 3; ++round) {
    room.Leave(carol);
    room.Enter(carol);
    Agree();
  }
  MediaProcess alices(alice, 7, &clock);
  MediaProcess carols(carol, 8, &clock);
  Settle();
  alices.Feed();
  carols.Feed();
  const uint32_t old_generation = alice.Generation();
  ASSERT_EQ(alices.Generation(alices.Encrypt("before")), old_generation);
  for (Seat* seat : {&carol, &bob, &alice}) room.Leave(*seat);
  // With the announced generation gone, the next join counts from low numbers again. A crypto that
  // kept to the highest generation it had seen would go on using the old key, which Carol has.
  room.DeleteValue(kMeetingKeyGenerationKey);

  room.Enter(alice);
  room.Enter(bob);
  Agree();
  ASSERT_LT(alice.Generation(), old_generation);
  // The session belongs to the join, so it is opened again, under the same number 7 that `alices`
  // filters by. Its crypto object is still the old one and holds the old keys.
  alice.meeting().InitiateMCMCryptoSession(7);
  MediaProcess bobs(bob, 9, &clock);
  Settle();
  alices.Feed();
  bobs.Feed();
  const Bytes packet = alices.Encrypt("afresh");
  EXPECT_EQ(alices.Generation(packet), alice.Generation());
  EXPECT_EQ(carols.Decrypt(packet, alices), std::nullopt) << "she has left";
  EXPECT_THAT(bobs.Decrypt(packet, alices), Optional(std::string("afresh")));
}

// Carol stops encrypting, as the board keeps from her the seed of the rotation after Mallory's
// leave. A media process that her host opens after the stop is not handed the generation that she
// stopped, which Mallory holds, as the one to encrypt with.
TEST_F(MeetingKeysTest, AMediaProcessOpenedAfterAStopEncryptsUnderNoKeyThatTheLeaverHolds) {
  Seat& mallory = Join("mallory");
  const uint32_t held = carol.Generation();
  ASSERT_TRUE(mallory.Key(held));
  room.on_item = [&](BulletinBoardItem& item, Seat& recipient) {
    return item.type == kMeetingSeedItemType && &recipient == &carol ? Room::Verdict::kDrop
                                                                     : Room::Verdict::kDeliver;
  };
  room.Leave(mallory);
  // A generation of 0 is how a seat shows that it has no key to encrypt with.
  RunUntil([&] { return carol.Generation() == 0; }, "Carol to stop encrypting", 25s);

  MediaProcess carols(carol, 5, &clock);
  Settle();
  carols.Feed();
  EXPECT_NE(carols.crypto->GetEncryptGeneration(), held) << "which Mallory holds";
}

// Carol's client goes on listening after the server has reported her gone. An honest board drops
// her items; a hostile one keeps her key pack there.
class LeaverTest : public MeetingKeysTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LeaverTest, ALeaverGetsNoNewSeedAndTheOldGenerationClosesOnTime) {
  const uint32_t old_generation = alice.Generation();
  // These three are made under the generation that Carol shares, before she goes, to see below
  // when each stops opening.
  const Bytes old_packet = bob.Encrypt("before");
  const Message old_chat(bob, kEverybody);
  const Message old_record(bob, kEverybody, /*tag=*/2);

  int boxed_for_carol = 0;
  room.on_private_post = [&](const BulletinBoardItem& item, const MeetingParticipant& to) {
    if (item.type == kMeetingSeedItemType && to == carol.me) ++boxed_for_carol;
  };
  const bool board_keeps_her_items = GetParam();
  if (!board_keeps_her_items) room.RemoveItemsOf(carol.me);
  // The others are told directly, without room.Leave, so that Carol's own meeting object keeps
  // running and would take in any seed it was sent.
  for (Seat* seat : {&alice, &bob}) seat->meeting().OnParticipantLeave(carol.me, {});
  RunUntil([&] { return bob.Generation() > old_generation; }, "a rotation", 13s);
  EXPECT_FALSE(carol.Key(bob.Generation()));
  EXPECT_EQ(boxed_for_carol, 0);
  EXPECT_FALSE(carol.Decrypt(bob.Encrypt("after"), bob));

  // Nine seconds after the rotation the old generation still opens packets on their way; two
  // seconds later, at 11 s, it must not. Widening either step would blur the moment of closing.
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

  // Nor does the board's sync, or her asking again, give her a key later.
  RunFor(30s);
  EXPECT_FALSE(carol.Key(bob.Generation()));
  EXPECT_EQ(boxed_for_carol, 0);
  EXPECT_THAT(alice.Keyed(), ElementsAre("alice", "bob"));
}

INSTANTIATE_TEST_SUITE_P(, LeaverTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "TheBoardKeepsHerKeyPack" : "TheBoardDropsHerItems";
                         });

// Nobody calls OnParticipantLeave here; her missing items are the only sign that she has gone.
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
  // The new leader did not do the kicking, so the ban has to outlast the change of leader.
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
  // The rotation is due at 300 s: none may have happened at 290 s, and exactly one by 305 s.
  RunFor(290s);
  EXPECT_EQ(carol.Generation(), generation);
  RunFor(15s);
  EXPECT_EQ(carol.Generation(), generation + 1) << "under a challenge that has been renewed";
  EXPECT_TRUE(room.IsInAgreement());
  EXPECT_THAT(carol.client.app.errors.All(), IsEmpty());
}

}  // namespace
}  // namespace orvane::test
