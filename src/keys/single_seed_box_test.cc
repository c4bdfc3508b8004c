/*
 * Boxes one secret for one receiver and checks what comes back, for user keys sent to devices,
 * device keys sent to an administrator, and group keys sent to users or groups. Most round trips
 * run over kAllowed, opening each box with the library and again with OpenByHand, which takes the
 * labels as literals, so that boxing and opening cannot drift together unseen. The other tests
 * damage a box, or ask for a pairing that must be refused, and check which error comes out. The
 * fixture's sender_ boxes for devices and escrow, and also serves as a receiver without a
 * post-quantum pair.
 */
#include "keys/single_seed_box.h"

#include "crypto/woof_hasher.h"
#include "keys/escrow_box.h"
#include "keys/pgk.h"
#include "keys/seed_box.h"
#include "keys/shared_key_box.h"
#include "proto/client/group_keys.pb.h"
#include "testing/keys/chain_entries.h"
#include "testing/keys/crypto_errors.h"
#include "testing/runtime/errors.h"

namespace orvane {
namespace {

using orvaned::v1::PerGroupKeyBox;
using orvaned::v1::UserKeyBox;
using test::FailsToDecrypt;
using test::PublicHalfOf;
using test::ThrowsError;

// It has the full length of a KEM ciphertext, so a refusal cannot be blamed on its size.
const std::string kKemCiphertext(wexabox::pqc::Ciphertext::kSize, 'k');

// The pairs (secret is post-quantum, receiver is) that can be boxed.
constexpr std::pair<bool, bool> kAllowed[] = {{false, false}, {false, true}, {true, true}};

// Opens a box as another client would: from what the box says, with the labels spelled out.
template <typename Box, typename AD>
SecretBytes OpenByHand(const Box& box, const AD& ad, const Curve25519KeyPair& receiver,
                       const std::optional<wexabox::pqc::KeyPair>& receiver_pq,
                       const std::string& classical, const std::string& hybrid,
                       const std::string& combine) {
  // The sender is taken from the box itself, so this opener proves the format and not who sent the
  // box.
  const auto sender =
      wexabox::encryption::asymmetric::PublicKey::from_string(box.sender_key().kid());
  EXPECT_EQ(box.receiver_key().kid(), receiver.PublicKey().to_string());
  // The version follows the receiver and not the secret: the pair {false, true} gives a version 2
  // box whose secret is classical.
  EXPECT_EQ(ad.v().version(), receiver_pq ? 2u : 1u);
  if (!receiver_pq) {
    EXPECT_FALSE(ad.has_is_pq() || ad.has_sender_encryption_key() || box.has_pqc_kem_ciphertext());
    // A version 1 box is opened here, so the hybrid and combine labels go unused and may be empty.
    return crypto_utils::UnboxSharedKey(sender, receiver, classical, box.ciphertext().value(),
                                        woofSha256(ad));
  }
  EXPECT_EQ(ad.sender_encryption_key().key(), box.sender_key().kid());
  EXPECT_EQ(ad.recipient_encryption_key().key(), box.receiver_key().kid());
  EXPECT_EQ(ad.recipient_pqc_encryption_key().key(), receiver_pq->public_key.to_string());
  // The combine label goes before the hybrid one, the reverse of this function's own parameters.
  // Both are strings, so a swap would compile and show only as a failed decryption.
  return crypto_utils::UnboxSharedKeyPQC(
      sender, receiver, *receiver_pq,
      wexabox::pqc::Ciphertext::from_string(box.pqc_kem_ciphertext().value()), combine, hybrid,
      box.ciphertext().value(), woofSha256(ad));
}

auto Refused(ExtCode ext, const std::string& text) {
  return ThrowsError(ErrorCode::kGeneric, ext, text);
}

class SingleSeedBox : public testing::Test {
 protected:
  UserKeyBox BoxFor(const PUK& puk, const DeviceKey& device) const {
    return puk.BoxForDevice(sender_, SigchainDevicePublicKeys(device));
  }
  // The box is opened against sender_ as the device that the chain names. With the default entry,
  // which has no hash of a post-quantum part, the key comes out classical.
  PUK Open(const UserKeyBox& box, const DeviceKey& device,
           const client::PerUserKeyEntry& entry = {}) const {
    return PUK::UnboxFromDevice(box, device, sender_.PublicEncryptionKey(), entry);
  }
  // Boxing gets just the public half of the member, as a real sender would.
  PerGroupKeyBox BoxFor(const PGK& pgk, const PUK& member, bool classical_only = false) const {
    return pgk.BoxForMember(sender_.GetEncryptionKeyPair(), PublicHalfOf(member), UserID("bob"),
                            classical_only);
  }

  // It has no post-quantum pair, yet it sends version 2 boxes too: only the receiver's pair
  // matters for those.
  const DeviceKey sender_ = DeviceKey::KeyGen(false);
};

TEST_F(SingleSeedBox, CarriesAPerUserKeyToADevice) {
  for (const auto& [key_pq, device_pq] : kAllowed) {
    const PUK puk(4, key_pq);
    const DeviceKey device = DeviceKey::KeyGen(device_pq);
    const UserKeyBox box = BoxFor(puk, device);

    // The box carries the sender's word on the seed; the entry's hash decides.
    client::PerUserKeyEntry entry;
    // The text is no real hash, and the key still comes out post-quantum: at this point the entry
    // only has to carry one.
    if (key_pq) entry.set_pq_part_hash("hash of the part");
    const PUK opened = Open(box, device, entry);
    EXPECT_EQ(opened.SerializeSecret(), puk.SerializeSecret());
    EXPECT_EQ(opened.Generation(), 4u);
    // A version 1 box has no is_pq field at all. It reads as false, which fits, since a classical
    // device is only ever paired with a classical key here.
    EXPECT_EQ(box.ad().is_pq(), key_pq);
    EXPECT_EQ(opened.IsPQ(), key_pq);
    EXPECT_FALSE(Open(box, device).IsPQ()) << "a classical entry";
    EXPECT_FALSE(opened.HasEmailPUK()) << "the entry advertised nothing";
    // Asking a classical device for its post-quantum pair throws, so the pair is fetched only when
    // device_pq is set.
    EXPECT_EQ(OpenByHand(box, box.ad(), device.GetEncryptionKeyPair(),
                         device_pq ? std::optional(device.GetPQKeyPair()) : std::nullopt,
                         "Orvane-2-ClientOnly-AD-PUKPropagation",
                         "Orvane-2-ClientOnly-AD-PUKPropagationPQ",
                         "Orvane-2-ClientOnly-KDF-CombinePQCAndDHPUK"),
              puk.SerializeSecret());
  }
}

TEST_F(SingleSeedBox, FailsForAWrongSenderReceiverOrClaim) {
  for (const auto& [key_pq, device_pq] : kAllowed) {
    const DeviceKey device = DeviceKey::KeyGen(device_pq);
    // The stranger is of the same kind as the device, so the failure comes from decryption and not
    // from a missing post-quantum pair.
    const DeviceKey stranger = DeviceKey::KeyGen(device_pq);
    const PUK puk(4, key_pq);
    const UserKeyBox box = BoxFor(puk, device);
    EXPECT_THAT([&] { Open(box, stranger); }, FailsToDecrypt());

    // A box that is sound in itself, but not from the device that the chain names.
    const UserKeyBox forged = puk.BoxForDevice(stranger, SigchainDevicePublicKeys(device));
    EXPECT_THAT([&] { Open(forged, device); }, FailsToDecrypt());

    UserKeyBox changed = box;
    // The generation goes from 4 to 5 in the associated data alone. The ciphertext is bound to
    // that data, so the box no longer opens.
    changed.mutable_ad()->mutable_g()->set_value(5);
    EXPECT_THAT([&] { Open(changed, device); }, FailsToDecrypt());
    // Start again from the sound box, so that the flag is the only change. For a version 1 box
    // this adds a field that was absent, which must fail as well.
    changed = box;
    changed.mutable_ad()->set_is_pq(!key_pq);
    EXPECT_THAT([&] { Open(changed, device); }, FailsToDecrypt());
  }
}

// The box still opens after its own copies of the keys are cleared or replaced, so the opener does
// not rely on them. The generation and is_pq do count as the box states them, as the test above
// shows.
TEST_F(SingleSeedBox, Version2BindsTheKeysThatTheOpenerExpects) {
  const DeviceKey device = DeviceKey::KeyGen(true);
  const PUK puk(1, true);
  UserKeyBox box = BoxFor(puk, device);
  box.mutable_ad()->clear_sender_encryption_key();
  box.mutable_ad()->clear_recipient_encryption_key();
  box.mutable_ad()->mutable_recipient_pqc_encryption_key()->set_key("anything");
  EXPECT_EQ(Open(box, device).SerializeSecret(), puk.SerializeSecret());
}

TEST_F(SingleSeedBox, RefusesMalformedDeviceBoxes) {
  const DeviceKey device = DeviceKey::KeyGen(true);
  const UserKeyBox good = BoxFor(PUK(4, false), device);
  // Each case damages a version 2 box in one way. Clearing the associated data takes the version
  // with it, and an unset number reads as 0, hence "version 0" in the first case.
  const std::pair<std::string, void (*)(UserKeyBox&)> cases[] = {
      {"unrecognized UserKeyBox version 0", [](UserKeyBox& b) { b.clear_ad(); }},
      {"unrecognized UserKeyBox version 3",
       [](UserKeyBox& b) { b.mutable_ad()->mutable_v()->set_version(3); }},
      {"KEM ciphertext is empty", [](UserKeyBox& b) { b.clear_pqc_kem_ciphertext(); }},
      {"is_pq field is missing from box AD", [](UserKeyBox& b) { b.mutable_ad()->clear_is_pq(); }},
  };
  for (const auto& [text, damage] : cases) {
    UserKeyBox box = good;
    damage(box);
    EXPECT_THAT([&] { Open(box, device); },
                Refused(ExtCode::kUserKeys, "UnboxFromDevice: " + text));
    // The legacy opener takes neither a sender nor a chain entry, but must refuse the same boxes,
    // under its own name in the text.
    EXPECT_THAT([&] { unboxLegacyUserSeedBox(box, device); },
                Refused(ExtCode::kUserKeys, "unboxLegacyUserSeedBox: " + text));
  }
  // sender_ lacks the post-quantum pair that a version 2 box needs. That is reported with the
  // box's generation, 4, and not as a failed decryption.
  EXPECT_THAT([&] { Open(good, sender_); },
              Refused(ExtCode::kUserKeys, "missing to decrypt the PerUserKeyBox generation 4"));
}

// Covers the pair that kAllowed leaves out, a post-quantum secret for a classical receiver: boxing
// must throw and not fall back to version 1.
TEST_F(SingleSeedBox, NeverWeakensAPostQuantumSecret) {
  EXPECT_THAT([&] { BoxFor(PUK(1, true), sender_); },
              ThrowsError(ErrorCode::kPostQuantumMismatch, "a PQ PUK for a non-PQ device"));
  const auto escrow = [&] {
    BoxDeviceKeyForEscrow(sender_, PublicHalfOf(PUK(1, false)), DeviceKey::KeyGen(true), 1);
  };
  EXPECT_THAT(escrow, ThrowsError(ErrorCode::kPostQuantumMismatch, "EA device key for a non-PQ"));

  const PGK pgk(1, true);
  const auto refused = ThrowsError(ErrorCode::kUpgradeRequired, ExtCode::kPostQuantumGroupKey);
  EXPECT_THAT([&] { BoxFor(pgk, PUK(1, false)); }, refused);
  // The member does have a post-quantum key, but classical_only rules out its use, so the refusal
  // is the same.
  EXPECT_THAT([&] { BoxFor(pgk, PUK(1, true), /*classical_only=*/true); }, refused);
  // A group receiver is refused even when it is post-quantum itself, because boxes from group to
  // group are classical.
  EXPECT_THAT([&] { pgk.BoxForMember(pgk.X25519(), PGK(1, true), GroupID("g")); }, refused);
}

TEST_F(SingleSeedBox, CarriesAnEscrowDeviceKeyToTheAdministrator) {
  for (const auto& [key_pq, admin_pq] : kAllowed) {
    const DeviceKey escrowed = DeviceKey::KeyGen(key_pq);
    const PUK admin(2, admin_pq);
    UserKeyBox box = BoxDeviceKeyForEscrow(sender_, PublicHalfOf(admin), escrowed, 41);

    const auto opened = UnboxDeviceKeyForEscrow(box, sender_.PublicEncryptionKey(), admin);
    EXPECT_EQ(escrowed.Serialize(), opened.device_key());
    // The call was given 41 and the opened seed says 42, one past the argument.
    EXPECT_EQ(opened.seqno().seqno(), 42u);
    EXPECT_EQ(box.escrow_ad().is_pq(), key_pq);
    // The secret in the box is the serialized device key itself, so the raw bytes compare
    // directly.
    EXPECT_EQ(
        OpenByHand(box, box.escrow_ad(), admin.X25519(), admin.Kyber768(),
                   "Orvane-2-ClientOnly-AD-EscrowDevice", "Orvane-2-ClientOnly-AD-EscrowDevicePQ",
                   "Orvane-2-ClientOnly-KDF-CombinePQCAndDHForEscrowDevice"),
        escrowed.Serialize());

    // A wrong sender is reported here by comparing keys, whereas a device box just fails to
    // decrypt.
    EXPECT_THAT([&] { UnboxDeviceKeyForEscrow(box, escrowed.PublicEncryptionKey(), admin); },
                Refused(ExtCode::kUserKeys, "does not match sender key from sigchain"));
    box.mutable_escrow_ad()->mutable_escrowed_user_seqno()->set_seqno(43);
    // No sender is passed, so there is nothing to compare and the altered sequence number alone
    // makes the opening fail.
    EXPECT_THAT([&] { UnboxDeviceKeyForEscrow(box, std::nullopt, admin); }, FailsToDecrypt());
  }
}

TEST_F(SingleSeedBox, CarriesAPerGroupKeyToAUser) {
  for (const auto& [key_pq, member_pq] : kAllowed) {
    const PGK pgk(9, key_pq);
    const PUK member(4, member_pq);
    PerGroupKeyBox box = BoxFor(pgk, member);

    // The opened seed goes through Serialize and the PGK constructor, so generation 9 and the
    // post-quantum flag have to survive both.
    const PGK opened(PGK::UnboxFromMember(box, member).Serialize(box.ad()));
    EXPECT_EQ(opened.SerializeSecret(), pgk.SerializeSecret());
    EXPECT_EQ(opened.Generation(), 9u);
    EXPECT_EQ(opened.IsPQ(), key_pq);
    // The labels must match byte for byte what boxing used, the PKG in the hybrid one included.
    EXPECT_EQ(OpenByHand(box, box.ad(), member.X25519(), member.Kyber768(),
                         "Orvane-3-ClientOnly-AD-PGKPropagationViaPUK",
                         "Orvane-3-ClientOnly-AD-PKGPropagationViaPUKPQ",
                         "Orvane-3-ClientOnly-KDF-CombinePQCAndDHPGK"),
              pgk.SerializeSecret());

    // The box is for generation 4 of the member. A key numbered 3 is turned away by its number,
    // with a clearer error than a failed decryption.
    EXPECT_THAT([&] { PGK::UnboxFromMember(box, member.CloneWithGen(3)); },
                Refused(ExtCode::kGroupKeys, "UnboxFrom: Given key has the wrong generation of 3"));
    // The legacy opener is handed bare key pairs, which do not tell a user from a group, and an
    // unset type reads as 0.
    box.mutable_receiver_member()->clear_type();
    EXPECT_THAT([&] { unboxLegacyGroupSeedBox(box, member.X25519(), member.Kyber768()); },
                Refused(ExtCode::kGroupKeys, "type of 0 provided to unboxLegacyGroupSeedBox."));
  }
}

TEST_F(SingleSeedBox, CarriesAPerGroupKeyToAGroup) {
  const PGK pgk(9, false);
  // The receiving group is post-quantum, yet OpenByHand gets no such pair below and so expects
  // version 1.
  const PGK member(4, true);
  client::PerGroupKeyEntry entry;
  entry.mutable_encryption()->set_kid(member.X25519().PublicKey().to_string());

  // The receiver may be given as a whole key or as the public half built from a chain entry, and
  // both boxes must open alike.
  for (const PerGroupKeyBox& box :
       {pgk.BoxForMember(pgk.X25519(), member, GroupID("g")),
        pgk.BoxForMember(pgk.X25519(), PGKPublicHalf(4, entry), GroupID("g"))}) {
    EXPECT_EQ(PGK::UnboxFromMember(box, member).SerializeSecret(), pgk.SerializeSecret());
    EXPECT_EQ(OpenByHand(box, box.ad(), member.X25519(), std::nullopt,
                         "Orvane-3-ClientOnly-AD-PGKPropagationViaPGK", "", ""),
              pgk.SerializeSecret());
  }
}

// A KEM ciphertext calls for a post-quantum pair even where the version is 1. Each opener must say
// that the pair is missing, and not ignore the extra field.
TEST_F(SingleSeedBox, AKemCiphertextOnVersion1IsRefusedByAClassicalKey) {
  const PUK classical(4, false);
  const std::string missing = "PQC keypair required but missing";

  UserKeyBox escrow = BoxDeviceKeyForEscrow(sender_, PublicHalfOf(classical), sender_, 1);
  escrow.mutable_pqc_kem_ciphertext()->set_value(kKemCiphertext);
  EXPECT_THAT([&] { UnboxDeviceKeyForEscrow(escrow, std::nullopt, classical); },
              Refused(ExtCode::kUserKeys, missing));

  PerGroupKeyBox group = BoxFor(PGK(1, false), classical);
  group.mutable_pqc_kem_ciphertext()->set_value(kKemCiphertext);
  EXPECT_THAT([&] { PGK::UnboxFromMember(group, classical); },
              Refused(ExtCode::kGroupKeys, missing));
  EXPECT_THAT([&] { unboxLegacyGroupSeedBox(group, classical.X25519(), std::nullopt); },
              Refused(ExtCode::kGroupKeys, missing));

  UserKeyBox device = BoxFor(classical, sender_);
  device.mutable_pqc_kem_ciphertext()->set_value(kKemCiphertext);
  // On this path the device key itself throws when asked for its pair, hence the other text and no
  // extended code.
  EXPECT_THAT([&] { Open(device, sender_); },
              Refused(ExtCode::kNone, "GetPQKeyPair: Device key has no PQ component"));
}

}  // namespace
}  // namespace orvane
