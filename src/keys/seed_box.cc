/*
 * Seals several key generations into one box and opens such boxes again, along with the older
 * single-seed ones. Box stores the secrets by generation, lists the generations in the associated
 * data (AD) and seals the secrets under a hash of that AD. UnboxFrom checks the AD, decrypts, and
 * then matches declarations and contents in both directions. The single-seed functions open their
 * boxes through single_seed_box and share only the last step, MakeSeed, with it.
 */
#include "keys/seed_box.h"

#include <algorithm>
#include <gsl/narrow>

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "crypto/labels.h"
#include "crypto/woof_hasher.h"
#include "keys/device_key_wrapper.h"
#include "keys/key_entity.h"
#include "keys/shared_key_box.h"
#include "keys/single_seed_box.h"
#include "keys/unverified_seed.h"
#include "proto/client/group_keys.pb.h"

namespace orvane {
namespace {

namespace asymmetric = wexabox::encryption::asymmetric;
namespace pqc = wexabox::pqc;

// Box writes this version and Decrypt accepts no other, so raising it alone would make boxes that
// are already sealed unreadable.
constexpr uint32_t kMultiSeedBoxVersion = 1;

// The plaintext of a multi-seed box, whose secrets are wiped with it.
struct BoxedSecrets {
  // Destroying a protobuf message frees its strings without clearing them, so each secret is
  // overwritten in place first.
  ~BoxedSecrets() {
    for (auto& [generation, secret] : *message.mutable_seeds()) Wipe(secret);
  }

  client::MultipleSeedsForBox message;
};

// Prefixes the text and sets the generic code. Failures found in DeclaredKey pass kNone to replace
// the default extended code.
ClientException BadBox(const std::string& text, ExtCode extended_code = ExtCode::kSeedBoxContents) {
  return ClientException(ErrorCode::kGeneric, "UnboxFrom: " + text, extended_code);
}

// Serves the multi-seed box and both legacy boxes, whose different AD types all convert to the one
// AssociatedData parameter.
UnverifiedKeyPtr MakeSeed(ByteView secret, uint32_t generation, bool is_pq,
                          const UnverifiedSigchainEntityKeySeed::AssociatedData& ad) {
  const SecretKeySeed seed(wexabox::encryption::symmetric::SecretKey::from_string(secret),
                           generation);
  return UnverifiedKeyPtr(std::make_shared<UnverifiedSigchainEntityKeySeed>(seed, is_pq, ad));
}

// Checks the plain fields before any cryptography, so that an unknown version or the wrong
// receiver key gets its own message and not just a failed decryption.
SecretBytes Decrypt(const orvaned::v1::MultiSeedBox& box, const Curve25519KeyPair& receiver,
                    const pqc::KeyPair& receiver_pq) {
  const orvaned::v1::GenericSeedBoxAD& ad = box.ad();
  if (ad.v().version() != kMultiSeedBoxVersion) {
    throw BadBox("Unsupported seed box AD version: " + std::to_string(ad.v().version()));
  }
  if (box.pqc_kem_ciphertext().value().empty()) throw BadBox("KEM ciphertext is empty");
  if (ad.recipient_encryption_key().key() != receiver.PublicKey().to_string()) {
    throw BadBox("Programming error: Receiver encryption key does not match box AD");
  }
  if (ad.recipient_pqc_encryption_key().key() != receiver_pq.public_key.to_string()) {
    throw BadBox("Programming error: Receiver PQC encryption key does not match box AD");
  }
  const auto kem_ciphertext = pqc::Ciphertext::from_string(box.pqc_kem_ciphertext().value());
  // The labels must be the ones that Box uses. The hash is taken again over the AD as received, so
  // a change to any hashed field after sealing makes the decryption fail.
  return crypto_utils::UnboxSharedKeyPQC(
      asymmetric::PublicKey::from_string(ad.sender_encryption_key().key()), receiver, receiver_pq,
      kem_ciphertext, labels::kKdfCombinePQCAndDHSigchainSeed, labels::kAdSeedPropagationPQ,
      box.ciphertext().value(), woofSha256(ad));
}

UnverifiedKeyPtr DeclaredKey(const orvaned::v1::GenericSeedBoxAD& ad,
                             const orvaned::v1::SeedInfo& info,
                             const client::MultipleSeedsForBox& secrets) {
  const uint32_t generation = info.generation().value();
  // Looks up the secret for a generation that the AD declares. With generations 1 and 2 declared
  // and only 1 in the contents, the lookup for 2 ends in the exception below.
  const auto secret = secrets.seeds().find(generation);
  if (secret == secrets.seeds().end()) {
    throw BadBox("Invalid seed box missing seed for generation " + std::to_string(generation),
                 ExtCode::kNone);
  }
  const int64_t owner_type = ad.seed_owner().type().value();
  // The owner's type applies to the whole box and decides how each secret is read: as a raw seed
  // for users and groups, as a serialized DeviceKey for devices. Reading one as the other would
  // not give the key that was sealed.
  switch (parse_key_entity_type(owner_type)) {
    case KeyEntityType::USER:
    case KeyEntityType::GROUP:
      return MakeSeed(secret->second, generation, info.is_pq(), ad);
    case KeyEntityType::DEVICE:
      // The device key is rebuilt from its serialized form alone. The declared generation serves
      // only as its place in the result, and the declared is_pq flag is not used.
      return UnverifiedKeyPtr(
          std::make_shared<UnverifiedDeviceKey>(DeviceKey::Parse(secret->second)));
    default:
      throw BadBox("Boxed seed of unknown type " + std::to_string(owner_type), ExtCode::kNone);
  }
}

}  // namespace

// The AD has to be complete before the boxing call, because its hash is bound into the ciphertext.
// A field set later would leave a box that its receiver cannot open. With no keys the result is a
// valid box that opens to an empty map.
orvaned::v1::MultiSeedBox IVerifiedSigchainEntityKey::Box(
    std::vector<gsl::not_null<const IVerifiedSigchainEntityKey*>> keys,
    const SigchainKeyEntity& seed_owner, const SigchainKeyEntity& sender,
    const SigchainKeyEntity& recipient, const Curve25519KeyPair& sender_pair,
    const asymmetric::PublicKey& recipient_key, const pqc::PublicKey& recipient_pq_key,
    uint32_t recipient_key_generation) {
  orvaned::v1::MultiSeedBox box;
  orvaned::v1::GenericSeedBoxAD& ad = *box.mutable_ad();
  ad.mutable_v()->set_version(kMultiSeedBoxVersion);
  *ad.mutable_seed_owner() = seed_owner.ToProto();
  *ad.mutable_sender() = sender.ToProto();
  ad.mutable_sender_encryption_key()->set_key(sender_pair.PublicKey().to_string());
  *ad.mutable_recipient() = recipient.ToProto();
  ad.mutable_recipient_key_generation()->set_value(recipient_key_generation);
  ad.mutable_recipient_encryption_key()->set_key(recipient_key.to_string());
  ad.mutable_recipient_pqc_encryption_key()->set_key(recipient_pq_key.to_string());

  BoxedSecrets secrets;
  // A protobuf map has no defined order, so the order of seed_infos comes from this sort: keys of
  // generations 2 and 1 are declared as 1, 2. The vector was passed by value, so the caller's
  // order is untouched.
  std::ranges::sort(keys, {}, [](const auto& key) { return key->Generation(); });
  for (const auto& key : keys) {
    // Checked before the assignment, which would otherwise silently replace the first secret while
    // the AD declared the generation twice.
    if (secrets.message.seeds().contains(key->Generation())) {
      OV_THROW(kGeneric, kProgrammingError,
               "Programming error: trying to box multiple seeds with the same generation");
    }
    (*secrets.message.mutable_seeds())[key->Generation()] = ToString(key->SerializeSecret());
    orvaned::v1::SeedInfo& info = *ad.add_seed_infos();
    info.mutable_generation()->set_value(key->Generation());
    info.set_is_pq(key->IsPQ());
  }

  // The serialized form is a second copy of every secret, outside the reach of BoxedSecrets. The
  // scoped wipe clears it on return and also when boxing throws.
  std::string plaintext = protoSerializeToString(secrets.message);
  const ScopedWipe wipe(plaintext);
  const auto [ciphertext, kem_ciphertext] = crypto_utils::BoxSharedKeyPQC(
      sender_pair, recipient_key, recipient_pq_key, labels::kKdfCombinePQCAndDHSigchainSeed,
      labels::kAdSeedPropagationPQ, plaintext, woofSha256(ad));
  box.mutable_ciphertext()->set_value(ciphertext);
  box.mutable_pqc_kem_ciphertext()->set_value(kem_ciphertext.to_string());
  return box;
}

std::map<uint32_t, UnverifiedKeyPtr> UnboxFrom(const orvaned::v1::MultiSeedBox& box,
                                               const Curve25519KeyPair& receiver,
                                               const pqc::KeyPair& receiver_pq) {
  const BoxedSecrets secrets{
      ParseProtoOrThrow<client::MultipleSeedsForBox>(Decrypt(box, receiver, receiver_pq))};

  std::map<uint32_t, UnverifiedKeyPtr> keys;
  // This loop proves that each declared generation has a secret, and the next one that each secret
  // was declared. Both are needed for the two sets to be equal.
  for (const orvaned::v1::SeedInfo& info : box.ad().seed_infos()) {
    keys.emplace(info.generation().value(), DeclaredKey(box.ad(), info, secrets.message));
  }
  for (const auto& [generation, secret] : secrets.message.seeds()) {
    // The contents use 64-bit generations and the AD 32-bit ones. A plain cast would turn
    // 4294967297 into 1 and find it declared, whereas narrow throws gsl::narrowing_error.
    if (!keys.contains(gsl::narrow<uint32_t>(generation))) {
      throw BadBox("Seed generation " + std::to_string(generation) +
                   " found in ciphertext but not declared in AD");
    }
  }
  return keys;
}

UnverifiedKeyPtr unboxLegacyUserSeedBox(const orvaned::v1::UserKeyBox& box,
                                        const DeviceKey& device_key) {
  const SecretBytes seed = single_seed_box::OpenAsDevice("unboxLegacyUserSeedBox", box, device_key,
                                                         /*sender_key=*/nullptr);
  // Generation and PQ flag come from the box's own AD, since the plaintext is nothing but the
  // seed.
  return MakeSeed(seed, box.ad().g().value(), box.ad().is_pq(), box.ad());
}

UnverifiedKeyPtr unboxLegacyGroupSeedBox(const orvaned::v1::PerGroupKeyBox& box,
                                         const Curve25519KeyPair& receiver,
                                         const std::optional<pqc::KeyPair>& receiver_pq) {
  const std::string operation = "unboxLegacyGroupSeedBox";
  // The receiver's key generation and member type are read from the box, while the keys come from
  // the caller, who must pick the ones that belong to that generation. The Kyber pair is optional
  // and is handed on as a pointer.
  const SecretBytes seed = single_seed_box::OpenAsMember(
      operation, box,
      {receiver, single_seed_box::OrNull(receiver_pq), box.receiver_key_generation()},
      static_cast<GroupMemberType>(box.receiver_member().type().value()), operation);
  return MakeSeed(seed, box.ad().g().value(), box.ad().is_pq(), box.ad());
}

}  // namespace orvane
