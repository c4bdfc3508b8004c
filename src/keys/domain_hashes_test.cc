/*
 * Compares the hashes with reference hashes over encodings written out by hand, so a changed field
 * number, type or order shows up even if both ends of this code changed together. The low digit of
 * a leading a3, a4 or a6 is the number of fields that follow. One-letter ids keep those encodings
 * short.
 */
#include "keys/domain_hashes.h"

#include <gtest/gtest.h>

#include "core/hex.h"
#include "crypto/woof_hasher.h"
#include "keys/device_key.h"
#include "proto/orvaned/v1/key_signing.pb.h"
#include "testing/support/reference_hash.h"

namespace orvane {
namespace {

using test::ReferenceSha256;

// The canonical encoding of a key, as a peer writes it.
template <typename Key>
std::string Encoded(const Key& key) {
  // The prefix ends in the key's length: hex 22 is 34, the size tested for. Every other size gets
  // 04a0, which is 1184, so a key type of a third size needs a prefix of its own.
  return (Key::kSize == 34 ? " 5822" : " 5904a0") + hexEncode(key.bytes()) + " ";
}

MeetingParticipant Participant(uint8_t muid) {
  MeetingParticipant participant;
  participant.muid.id = {muid};
  participant.hwid = "d";
  return participant;
}

class DomainHashes : public testing::Test {
 protected:
  // In the expected bytes "i" appears as 6169 and "u" as 6175: a one-character text is 61 and then
  // the character.
  const MeetingDesc meeting_{.meeting_id = "i", .meeting_uuid = "u"};
  const DeviceKey a_ = DeviceKey::KeyGen(true);
  const DeviceKey b_ = DeviceKey::KeyGen(true);
};

TEST_F(DomainHashes, MeetingMaterialIsEncodedAsPeersExpect) {
  EXPECT_EQ(encKeyAnnounceAssociatedHash(meeting_, Participant(0xaa), a_.PublicSigningKey(),
                                         a_.PublicEncryptionKey()),
            ReferenceSha256("a6 016169 026175 0341aa 046164 05" + Encoded(a_.PublicSigningKey()) +
                            "06" + Encoded(a_.PublicEncryptionKey())));
  EXPECT_EQ(meetingSeedMetaHash(meeting_, Participant(0xaa), Participant(0xbb)),
            ReferenceSha256("a4 016169 026175 0341aa 0441bb"));
  // The muid follows 61 here but 41 in the two hashes above: the field is text in this material
  // and bytes in the others, and peers depend on that difference.
  EXPECT_EQ(perPacketKeySeedMetaHash(meeting_, Participant(0xaa).muid),
            ReferenceSha256("a3 016169 026175 0361aa"));
}

TEST_F(DomainHashes, BothSidesOfAnExchangeGetOneContext) {
  const auto hash = [](bool first, const DeviceKey& own, const DeviceKey& peer) {
    return pqcCombineADHash(first, own.PublicSigningKey(), own.PublicEncryptionKey(),
                            *own.MaybeGetPQPublicKey(), peer.PublicSigningKey(),
                            peer.PublicEncryptionKey(), *peer.MaybeGetPQPublicKey());
  };
  const Hash32 expected = ReferenceSha256(
      "a6 01" + Encoded(a_.PublicSigningKey()) + "02" + Encoded(b_.PublicSigningKey()) + "03" +
      Encoded(a_.PublicEncryptionKey()) + "04" + Encoded(b_.PublicEncryptionKey()) + "05" +
      Encoded(*a_.MaybeGetPQPublicKey()) + "06" + Encoded(*b_.MaybeGetPQPublicKey()));
  EXPECT_EQ(hash(true, a_, b_), expected);
  // B passes its own keys first with the opposite flag and must still arrive at A's hash.
  EXPECT_EQ(hash(false, b_, a_), expected);
}

TEST_F(DomainHashes, KeyServerMaterialIsEncodedAsTheServerExpects) {
  const UserID uid("w");
  const auto key = a_.PublicSigningKey();
  // Ids, time and key are each wrapped in a message of one field, hence the nested a1 01: "d"
  // becomes a1016164 and the time 5 becomes a10105.
  EXPECT_EQ(postDeviceKeySigHash(uid, "d", FromUnixNanos(5), key),
            ReferenceSha256("a4 01a1016177 02a1016164 03a10105 04a101" + Encoded(key)));

  // Any signature will do, since meetingBindingWoof copies it without checking it. It shows up
  // below after 5840, hex 40 being its 64 bytes.
  const auto signature = a_.Sign("label", {});
  const auto binding =
      meetingBindingWoof(meetingBindingRequestWoof(uid, Participant(0xaa), key, meeting_),
                         signature, FromUnixNanos(5), FromUnixNanos(6), b_.PublicSigningKey());
  EXPECT_EQ(woofSha256(binding),
            ReferenceSha256("a4 01 a6 01a1016177 02a1016164 03a101" + Encoded(key) +
                            "04a1016169 05a1016175 06a10141aa 02a1015840" + hexEncode(signature) +
                            "03a2 01a10105 02a10106 04a101" + Encoded(b_.PublicSigningKey())));
}

}  // namespace
}  // namespace orvane
