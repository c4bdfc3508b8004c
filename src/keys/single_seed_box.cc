/*
 * Seals one secret to one public key inside a protobuf box, and opens such boxes again. The
 * sealing functions refuse a post-quantum secret for a recipient without Kyber768, record in the
 * associated data what the secret is, and leave the rest to Seal, which picks the version,
 * completes that data and uses its hash as context. The opening functions run their checks through
 * Opening, then rebuild the same associated data from the keys they hold and decrypt. Both sides
 * must hash identical data, so a field that one sets and the other does not makes the box
 * unreadable.
 */
#include "keys/single_seed_box.h"

#include "core/chain_types.h"
#include "crypto/labels.h"
#include "crypto/woof_hasher.h"
#include "keys/key_errors.h"
#include "keys/shared_key_box.h"

namespace orvane::single_seed_box {
namespace {

namespace asymmetric = wexabox::encryption::asymmetric;
namespace pqc = wexabox::pqc;

constexpr uint32_t kClassicalVersion = 1;
constexpr uint32_t kHybridVersion = 2;

// `classical` and `hybrid` label the encryption itself, and `combine` the mixing of the X25519 and
// KEM secrets. As each kind of box has its own set, a box made for one purpose does not open as
// another.
struct Labels {
  std::string_view classical;
  std::string_view hybrid;
  std::string_view combine;
};

constexpr Labels kDeviceLabels = {labels::kAdPUKPropagation, labels::kAdPUKPropagationPQ,
                                  labels::kKdfCombinePQCAndDHPUK};
constexpr Labels kEscrowLabels = {labels::kAdEscrowDevice, labels::kAdEscrowDevicePQ,
                                  labels::kKdfCombinePQCAndDHForEscrowDevice};

// User and group receivers share the combine label and differ in the other two. `operation` and
// `type_checker` serve only the error text.
Labels MemberLabels(GroupMemberType type, const std::string& operation,
                    const std::string& type_checker) {
  if (type == GroupMemberType::USER) {
    return {labels::kAdPGKPropagationViaPUK, labels::kAdPKGPropagationViaPUKPQ,
            labels::kKdfCombinePQCAndDHPGK};
  }
  if (type == GroupMemberType::GROUP) {
    return {labels::kAdPGKPropagationViaPGK, labels::kAdPKGPropagationViaPGKPQ,
            labels::kKdfCombinePQCAndDHPGK};
  }
  throw GroupKeyError(operation + ": Unsupported receiver type of " +
                      std::to_string(static_cast<int64_t>(type)) + " provided to " + type_checker +
                      ".");
}

// Used for sealing and opening alike, so that the two write the same fields in the same form. It
// dereferences recipient.kyber768, which therefore must not be null.
template <typename AD>
void BindKeys(AD& ad, const asymmetric::PublicKey& sender, const Recipient& recipient) {
  ad.mutable_sender_encryption_key()->set_key(sender.to_string());
  ad.mutable_recipient_encryption_key()->set_key(recipient.x25519.to_string());
  ad.mutable_recipient_pqc_encryption_key()->set_key(recipient.kyber768->to_string());
}

// Completes `ad`, which lies in `box` and already says what the secret is, and fills the box.
template <typename Box, typename AD>
void Seal(Box& box, AD& ad, const Labels& labels, const Secret& secret,
          const Curve25519KeyPair& sender, const Recipient& recipient) {
  // These two fields lie in the box, outside `ad`. ClaimedSender reads sender_key back when the
  // box is opened.
  box.mutable_sender_key()->set_kid(sender.PublicKey().to_string());
  box.mutable_receiver_key()->set_kid(recipient.x25519.to_string());
  if (!recipient.kyber768) {
    // The version has to be set before woofSha256(ad), because the opener hashes the data with it
    // in place. is_pq stays unset here; callers have already refused a post-quantum secret for
    // such a recipient.
    ad.mutable_v()->set_version(kClassicalVersion);
    box.mutable_ciphertext()->set_value(crypto_utils::BoxSharedKey(
        sender, recipient.x25519, labels.classical, secret.bytes, woofSha256(ad)));
    return;
  }
  ad.mutable_v()->set_version(kHybridVersion);
  // Written even when false, so that the field is present: a classical secret for a Kyber768
  // recipient gives version 2 with is_pq = false, and CheckHybridParts insists on has_is_pq().
  ad.set_is_pq(secret.is_pq);
  // Must come before the hash is taken below, since the opener binds the keys before hashing too.
  BindKeys(ad, sender.PublicKey(), recipient);
  const auto [ciphertext, kem_ciphertext] =
      crypto_utils::BoxSharedKeyPQC(sender, recipient.x25519, *recipient.kyber768, labels.combine,
                                    labels.hybrid, secret.bytes, woofSha256(ad));
  box.mutable_ciphertext()->set_value(ciphertext);
  box.mutable_pqc_kem_ciphertext()->set_value(kem_ciphertext.to_string());
}

// The box's own word for who sealed it. If it names another key, the X25519 exchange gives a
// different secret and decryption fails.
template <typename Box>
asymmetric::PublicKey ClaimedSender(const Box& box) {
  return asymmetric::PublicKey::from_string(box.sender_key().kid());
}

// One attempt to open a box: its checks, each refusing in the words of its kind, then decryption.
template <typename Box, typename AD>
class Opening {
 public:
  Opening(std::string operation, ExtCode extended_code, const Box& box, const AD& ad)
      : operation_(std::move(operation)), extended_code_(extended_code), box_(box), ad_(ad) {}

  [[noreturn]] void Refuse(const std::string& text) const {
    throw ClientException(ErrorCode::kGeneric, operation_ + ": " + text, extended_code_);
  }

  // Has to run before the other checks, as those treat anything but version 2 like version 1. With
  // OpenAsDevice, a version of 3 ends the message in "unrecognized UserKeyBox version 3".
  void CheckVersion(const std::string& unknown_version_text) const {
    if (version() != kClassicalVersion && version() != kHybridVersion) {
      Refuse(unknown_version_text + std::to_string(version()));
    }
  }

  // Whether only a key with a Kyber768 pair can open the box. It is the KEM ciphertext that makes
  // a box post-quantum, and a sender can attach one to either version.
  bool NeedsKyber() const { return IsHybridVersion() || hasKemCiphertext(); }
  bool IsHybridVersion() const { return version() == kHybridVersion; }

  // Version 1 has no required extras and passes at once. For version 2, an absent KEM ciphertext
  // and an empty one look the same and are both refused.
  void CheckHybridParts() const {
    if (!IsHybridVersion()) return;
    if (!hasKemCiphertext()) Refuse("KEM ciphertext is empty");
    if (!ad_.has_is_pq()) Refuse("is_pq field is missing from box AD");
  }

  // `opener` has a Kyber768 pair if NeedsKyber().
  SecretBytes Decrypt(const Labels& labels, const asymmetric::PublicKey& sender,
                      const Opener& opener) const {
    // The copy keeps what the box says about the secret, such as its generation. For version 2 the
    // key fields are overwritten with the opener's own view, so the hash matches only if the box
    // was sealed between these very keys.
    AD expected = ad_;
    if (IsHybridVersion()) {
      BindKeys(expected, sender, {opener.x25519.PublicKey(), &opener.kyber768->public_key});
    }
    const std::string& ciphertext = box_.ciphertext().value();
    // The path follows the KEM ciphertext, not the version. Version 1 without one is opened with
    // X25519 alone; version 1 with one takes the hybrid path, though without bound keys; version 2
    // without one was already refused by CheckHybridParts.
    if (!hasKemCiphertext()) {
      return crypto_utils::UnboxSharedKey(sender, opener.x25519, labels.classical, ciphertext,
                                          woofSha256(expected));
    }
    return crypto_utils::UnboxSharedKeyPQC(
        sender, opener.x25519, *opener.kyber768,
        pqc::Ciphertext::from_string(box_.pqc_kem_ciphertext().value()), labels.combine,
        labels.hybrid, ciphertext, woofSha256(expected));
  }

 private:
  uint32_t version() const { return ad_.v().version(); }
  bool hasKemCiphertext() const { return !box_.pqc_kem_ciphertext().value().empty(); }

  const std::string operation_;
  const ExtCode extended_code_;
  // References, not copies: the box and its associated data must outlive this object.
  const Box& box_;
  const AD& ad_;
};

}  // namespace

orvaned::v1::UserKeyBox SealForDevice(const Secret& seed, uint32_t generation,
                                      const Curve25519KeyPair& sender, const Recipient& device) {
  // Sealing with X25519 alone would strip a post-quantum seed of its protection. The other way
  // round is fine: a classical seed may go to a device with Kyber768.
  if (seed.is_pq && !device.kyber768) {
    throw UserKeyError("BoxForDevice: trying to box a PQ PUK for a non-PQ device",
                       ErrorCode::kPostQuantumMismatch);
  }
  orvaned::v1::UserKeyBox box;
  // Set before Seal, which hashes `ad`; a generation filled in later would not match at opening.
  box.mutable_ad()->mutable_g()->set_value(generation);
  Seal(box, *box.mutable_ad(), kDeviceLabels, seed, sender, device);
  return box;
}

orvaned::v1::UserKeyBox SealForEscrowAdmin(const Secret& device_key, uint64_t link_seqno,
                                           const Curve25519KeyPair& sender,
                                           const Recipient& admin) {
  if (device_key.is_pq && !admin.kyber768) {
    throw UserKeyError("BoxDeviceKeyForEscrow: trying to box a PQ EA device key for a non-PQ PUK",
                       ErrorCode::kPostQuantumMismatch);
  }
  orvaned::v1::UserKeyBox box;
  // This kind uses escrow_ad instead of ad and ties the box to a link number rather than a
  // generation. OpenAsEscrowAdmin must hash the same message.
  box.mutable_escrow_ad()->mutable_escrowed_user_seqno()->set_seqno(link_seqno);
  Seal(box, *box.mutable_escrow_ad(), kEscrowLabels, device_key, sender, admin);
  return box;
}

orvaned::v1::PerGroupKeyBox SealForMember(const Secret& seed, uint32_t generation,
                                          const Curve25519KeyPair& sender,
                                          const Recipient& member_key,
                                          uint32_t member_key_generation,
                                          const GroupMember& member) {
  if (seed.is_pq && !member_key.kyber768) {
    throw ClientException(ErrorCode::kUpgradeRequired,
                          "box_helper: trying to box a PQ PGK for a non-PQ member",
                          ExtCode::kPostQuantumGroupKey);
  }
  orvaned::v1::PerGroupKeyBox box;
  box.mutable_ad()->mutable_g()->set_value(generation);
  // The receiver's generation and identity sit outside `ad` and do not enter the hash.
  // OpenAsMember compares the generation before it tries to decrypt.
  box.set_receiver_key_generation(member_key_generation);
  *box.mutable_receiver_member() = GroupMemberToProto(member);
  // MemberLabels throws for a receiver that is neither a user nor a group, so no box is returned
  // for one.
  Seal(box, *box.mutable_ad(), MemberLabels(member.type, "box_helper", "box_helper"), seed, sender,
       member_key);
  return box;
}

SecretBytes OpenAsDevice(const std::string& operation, const orvaned::v1::UserKeyBox& box,
                         const DeviceKey& device_key, const asymmetric::PublicKey* sender_key) {
  const Opening opening(operation, ExtCode::kUserKeys, box, box.ad());
  opening.CheckVersion("unrecognized UserKeyBox version ");
  // Comes before CheckHybridParts, so a device without a Kyber768 pair gets this message even if
  // the box lacks its KEM ciphertext.
  if (opening.IsHybridVersion() && !device_key.HasPQ()) {
    opening.Refuse("PQC keypair required but missing to decrypt the PerUserKeyBox generation " +
                   std::to_string(box.ad().g().value()));
  }
  opening.CheckHybridParts();
  // The Kyber768 pair is requested only when the box needs it, which lets a device without one
  // open a classical box.
  const Opener opener{.x25519 = device_key.GetEncryptionKeyPair(),
                      .kyber768 = opening.NeedsKyber() ? &device_key.GetPQKeyPair() : nullptr};
  return opening.Decrypt(kDeviceLabels, sender_key ? *sender_key : ClaimedSender(box), opener);
}

SecretBytes OpenAsEscrowAdmin(const orvaned::v1::UserKeyBox& box, const Opener& admin,
                              const asymmetric::PublicKey* expected_sender) {
  const Opening opening("UnboxDeviceKeyForEscrow", ExtCode::kUserKeys, box, box.escrow_ad());
  opening.CheckVersion("Unsupported escrow box version: ");
  const asymmetric::PublicKey sender = ClaimedSender(box);
  // Compared up front so that a wrong sender is named as such instead of surfacing as a failed
  // decryption. With a null expected_sender the key in the box is used as it is.
  if (expected_sender && sender != *expected_sender) {
    opening.Refuse("Sender key in escrow device box does not match sender key from sigchain");
  }
  if (opening.NeedsKyber() && !admin.kyber768) {
    opening.Refuse(
        "PQC keypair required but missing to decrypt the EA device key box at generation " +
        std::to_string(box.ad().g().value()) + " receiver key generation " +
        std::to_string(admin.generation));
  }
  opening.CheckHybridParts();
  return opening.Decrypt(kEscrowLabels, sender, admin);
}

SecretBytes OpenAsMember(const std::string& operation, const orvaned::v1::PerGroupKeyBox& box,
                         const Opener& member, GroupMemberType member_type,
                         const std::string& type_checker) {
  const Opening opening(operation, ExtCode::kGroupKeys, box, box.ad());
  opening.CheckVersion("unrecognized PerGroupKeyBox version ");
  // Shared by both refusals below. For a key of generation 3 and a box for generation 4 the first
  // reads "Given key has the wrong generation of 3 to decrypt the PerGroupKeyBox encrypted with
  // key of generation 4".
  const std::string generations =
      std::to_string(member.generation) +
      " to decrypt the PerGroupKeyBox encrypted with key of generation " +
      std::to_string(box.receiver_key_generation());
  if (member.generation != box.receiver_key_generation()) {
    opening.Refuse("Given key has the wrong generation of " + generations);
  }
  if (opening.NeedsKyber() && !member.kyber768) {
    opening.Refuse("PQC keypair required but missing " + generations);
  }
  opening.CheckHybridParts();
  // The type comes from the caller, not from the box, and must be the one used for sealing: user
  // and group boxes have different labels, so a mix-up fails to decrypt.
  const Labels labels = MemberLabels(member_type, operation, type_checker);
  return opening.Decrypt(labels, ClaimedSender(box), member);
}

}  // namespace orvane::single_seed_box
