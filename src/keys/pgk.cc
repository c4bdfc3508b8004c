/*
 * Derives the keys of one group key generation from a single seed and moves that seed between
 * members in boxes. The seed, the generation and the post-quantum flag are the whole state:
 * derived keys are not cached, so a getter works them out again on every call. The BoxForMember
 * overloads reduce their receiver to public keys, a generation and a member identity, and meet in
 * box_helper. On the way back the UnboxFromMember overloads meet in UnboxFrom, which rebuilds a
 * key from the opened seed and the box's associated data.
 */
#include "keys/pgk.h"

#include "keys/key_schedule.h"
#include "keys/single_seed_box.h"
#include "proto/client/group_keys.pb.h"

namespace orvane {

namespace asymmetric = wexabox::encryption::asymmetric;
namespace pqc = wexabox::pqc;

PGK::PGK(uint32_t generation, bool is_pq) : PGK(SecretKeySeedBase::KeyGen(), generation, is_pq) {}

PGK::PGK(const SecretKeySeedBase& seed, uint32_t generation, bool is_pq)
    : generation_(generation), is_pq_(is_pq), seed_(seed) {}

PGK::PGK(const client::PerGroupKeyFull& stored)
    : PGK(SecretKeySeedBase(stored.seed()), stored.ad().g().value(), stored.ad().is_pq()) {}

// `ad` is stored as given, and the constructor that reads the record back takes the generation and
// the flag from it. It must therefore describe this key: with an `ad` of generation 4, a key of
// generation 5 would come back as 4.
client::PerGroupKeyFull PGK::Serialize(const orvaned::v1::PerGroupKeyBoxAssociatedData& ad) const {
  client::PerGroupKeyFull stored;
  stored.set_seed(ToString(seed_.SeedBytes()));
  *stored.mutable_ad() = ad;
  return stored;
}

SecretBytes PGK::SerializeSecret() const { return SecretBytes(seed_.SeedBytes()); }

orvaned::v1::PerGroupKeyBox PGK::BoxForMember(const Curve25519KeyPair& sender,
                                              const PUKPublicHalf& receiver, const UserID& uid,
                                              bool classical_only) const {
  const bool hybrid = receiver.IsPQ() && !classical_only;
  // PQEncryptionKey() runs only for a hybrid box. It throws if the receiver is post-quantum but
  // its key was not fetched, so a missing key stops the boxing instead of quietly giving a
  // classical box.
  return box_helper(sender, receiver.EncryptionKey(),
                    hybrid ? &receiver.PQEncryptionKey() : nullptr, receiver.Generation(),
                    GroupMember(uid));
}

orvaned::v1::PerGroupKeyBox PGK::BoxForMember(const Curve25519KeyPair& sender,
                                              const PGKPublicHalf& receiver,
                                              const GroupID& gid) const {
  return box_helper(sender, receiver.EncryptionKey(), nullptr, receiver.Generation(),
                    GroupMember(gid));
}

orvaned::v1::PerGroupKeyBox PGK::BoxForMember(const Curve25519KeyPair& sender, const PGK& receiver,
                                              const GroupID& gid) const {
  // The receiver's Kyber768 key stays out even if it has one, because UnboxFromMember opens a
  // group's box with X25519 alone. The two have to change together.
  return box_helper(sender, receiver.X25519().PublicKey(), nullptr, receiver.Generation(),
                    GroupMember(gid));
}

orvaned::v1::PerGroupKeyBox PGK::box_helper(const Curve25519KeyPair& sender,
                                            const asymmetric::PublicKey& receiver,
                                            const pqc::PublicKey* receiver_pq,
                                            uint32_t receiver_generation,
                                            const GroupMember& member) const {
  return single_seed_box::SealForMember({seed_.SeedBytes(), is_pq_}, generation_, sender,
                                        {receiver, receiver_pq}, receiver_generation, member);
}

PGK PGK::UnboxFrom(const orvaned::v1::PerGroupKeyBox& box, const Curve25519KeyPair& receiver,
                   const std::optional<pqc::KeyPair>& receiver_pq, uint32_t receiver_generation,
                   GroupMemberType member_type) {
  const SecretBytes seed = single_seed_box::OpenAsMember(
      "UnboxFrom", box, {receiver, single_seed_box::OrNull(receiver_pq), receiver_generation},
      member_type, "box_helper");
  // Two generations meet here. `receiver_generation` is that of the key that opens the box, while
  // the result takes the one in the box: a user key of generation 3 may open a box that yields
  // group key generation 5.
  return PGK(SecretKeySeedBase(seed), box.ad().g().value(), box.ad().is_pq());
}

PGK PGK::UnboxFromMember(const orvaned::v1::PerGroupKeyBox& box, const PUK& receiver) {
  return UnboxFrom(box, receiver.X25519(), receiver.Kyber768(), receiver.Generation(),
                   GroupMemberType::USER);
}

PGK PGK::UnboxFromMember(const orvaned::v1::PerGroupKeyBox& box, const PGK& receiver) {
  return UnboxFrom(box, receiver.X25519(), std::nullopt, receiver.Generation(),
                   GroupMemberType::GROUP);
}

Curve25519KeyPair PGK::X25519() const {
  return seed_.DeriveEncryptionKeyPair(kPerGroupSchedule.x25519, kZeroContext);
}

std::optional<pqc::KeyPair> PGK::Kyber768() const {
  if (!is_pq_) return std::nullopt;
  return seed_.DerivePQCKeyPair(kPerGroupSchedule.kyber768, kZeroContext);
}

std::optional<pqc::PublicKey> PGK::PQEncryptionKey() const {
  if (!is_pq_) return std::nullopt;
  // The pair is a temporary that ends with this statement, so the public key is returned by value;
  // a reference to it would dangle.
  return Kyber768()->public_key;  // NOLINT(bugprone-unchecked-optional-access): set when is_pq_
}

SecretKey PGK::GetSymmetricKey() const {
  return seed_.DeriveSecretKey(kPerGroupSchedule.symmetric_key, kZeroContext);
}

Hash32 PGK::RandomizationCommitment() const {
  return kPerGroupSchedule.RandomizationCommitment(seed_);
}

SecretKeySeedBase PGK::DiffieHellmanExchange(const asymmetric::PublicKey& peer) const {
  return X25519().DiffieHellmanExchange(peer);
}

// Starts from the same sub-seed as the EMAIL slot's application keys, and the key type tells the
// EmailSeed whether the generation is post-quantum.
wmail::EmailSeed PGK::GetEmailPGK() const {
  const auto& labels = kPerGroupSchedule.Application(SigchainAppKeyIndex::EMAIL, "GetEmailPGK");
  return wmail::EmailSeed(
      DeriveSubSeed(seed_, labels.seed), generation_,
      is_pq_ ? wmail::KeyType::PER_GROUP_EMAIL_PQC_SEED : wmail::KeyType::PER_GROUP_EMAIL_SEED);
}

Curve25519KeyPair PGK::EmailX25519() const { return GetEmailPGK().X25519(); }

Curve25519KeyPair PGK::ApplicationX25519(SigchainAppKeyIndex slot) const {
  const auto& labels = kPerGroupSchedule.Application(slot, "ApplicationX25519");
  // Two steps: the slot's seed label gives a sub-seed, and the slot's key label gives the pair
  // from that. Changing either label changes the key, and boxes made for the old one no longer
  // open.
  return DeriveSubSeed(seed_, labels.seed).DeriveEncryptionKeyPair(labels.x25519, kZeroContext);
}

pqc::KeyPair PGK::ApplicationKyber768(SigchainAppKeyIndex slot) const {
  const auto& labels = kPerGroupSchedule.Application(slot, "ApplicationKyber768");
  return DeriveSubSeed(seed_, labels.seed).DerivePQCKeyPair(labels.kyber768, kZeroContext);
}

// Keys follow the order of kApplicationSlots, as they do in ApplicationKyber768PublicKeys, so
// equal positions in the two lists belong to the same slot.
std::vector<asymmetric::PublicKey> PGK::ApplicationX25519PublicKeys() const {
  std::vector<asymmetric::PublicKey> keys;
  keys.reserve(std::size(kApplicationSlots));
  for (const SigchainAppKeyIndex slot : kApplicationSlots) {
    keys.push_back(ApplicationX25519(slot).PublicKey());
  }
  return keys;
}

std::vector<pqc::PublicKey> PGK::ApplicationKyber768PublicKeys() const {
  std::vector<pqc::PublicKey> keys;
  keys.reserve(std::size(kApplicationSlots));
  for (const SigchainAppKeyIndex slot : kApplicationSlots) {
    keys.push_back(ApplicationKyber768(slot).public_key);
  }
  return keys;
}

}  // namespace orvane
