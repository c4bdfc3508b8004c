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

}  // namespace
}  // namespace orvane::test
