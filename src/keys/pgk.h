#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/chain_types.h"
#include "keys/entity_key.h"
#include "keys/mail/seed.h"
#include "keys/pgk_public_half.h"
#include "keys/puk.h"
#include "keys/puk_public_half.h"
#include "orvane/identity.h"
#include "orvane/ids.h"

namespace client {
class PerGroupKeyFull;
}
namespace orvaned::v1 {
class PerGroupKeyBox;
class PerGroupKeyBoxAssociatedData;
}  // namespace orvaned::v1

namespace orvane {

// A per-group key: one generation of the secret that a group's members share, derived from its seed
// like a per-user key. A user's mail seeds also travel to the user's delegates as such keys.
class PGK : public IVerifiedSigchainEntityKey {
 public:
  // A new generation, with a random seed.
  PGK(uint32_t generation, bool is_pq);
  PGK(const SecretKeySeedBase& seed, uint32_t generation, bool is_pq);
  explicit PGK(const client::PerGroupKeyFull& stored);

  client::PerGroupKeyFull Serialize(const orvaned::v1::PerGroupKeyBoxAssociatedData& ad) const;
  PGK CloneWithGen(uint32_t generation) const { return PGK(seed_, generation, is_pq_); }

  // Seal the seed for a member. Only a user with a post-quantum key gets a post-quantum box, unless
  // `classical_only`; a post-quantum key is refused (code 16) for any other box.
  orvaned::v1::PerGroupKeyBox BoxForMember(const Curve25519KeyPair& sender,
                                           const PUKPublicHalf& receiver, const UserID& uid,
                                           bool classical_only) const;
  orvaned::v1::PerGroupKeyBox BoxForMember(const Curve25519KeyPair& sender,
                                           const PGKPublicHalf& receiver, const GroupID& gid) const;
  orvaned::v1::PerGroupKeyBox BoxForMember(const Curve25519KeyPair& sender, const PGK& receiver,
                                           const GroupID& gid) const;

  // Open such a box with the key generation that it names. The sender is taken from the box, so
  // the caller must check the result against what its owner advertises.
  static PGK UnboxFrom(const orvaned::v1::PerGroupKeyBox& box, const Curve25519KeyPair& receiver,
                       const std::optional<wexabox::pqc::KeyPair>& receiver_pq,
                       uint32_t receiver_generation, GroupMemberType member_type);
  static PGK UnboxFromMember(const orvaned::v1::PerGroupKeyBox& box, const PUK& receiver);
  static PGK UnboxFromMember(const orvaned::v1::PerGroupKeyBox& box, const PGK& receiver);

  bool IsPQ() const override { return is_pq_; }
  uint32_t Generation() const override { return generation_; }
  const SecretKeySeedBase& Seed() const { return seed_; }
  SecretBytes SerializeSecret() const override;

  Curve25519KeyPair X25519() const override;
  // These two are empty unless IsPQ().
  std::optional<wexabox::pqc::KeyPair> Kyber768() const override;
  std::optional<wexabox::pqc::PublicKey> PQEncryptionKey() const;
  SecretKey GetSymmetricKey() const;
  Hash32 RandomizationCommitment() const;
  SecretKeySeedBase DiffieHellmanExchange(
      const wexabox::encryption::asymmetric::PublicKey& peer) const;

  // The group's mail keys are those of its EMAIL slot.
  wmail::EmailSeed GetEmailPGK() const;
  Curve25519KeyPair EmailX25519() const;

  // Every slot exists, in both kinds, whether or not the key is post-quantum.
  Curve25519KeyPair ApplicationX25519(SigchainAppKeyIndex slot) const;
  wexabox::pqc::KeyPair ApplicationKyber768(SigchainAppKeyIndex slot) const;
  std::vector<wexabox::encryption::asymmetric::PublicKey> ApplicationX25519PublicKeys() const;
  std::vector<wexabox::pqc::PublicKey> ApplicationKyber768PublicKeys() const;

 private:
  orvaned::v1::PerGroupKeyBox box_helper(const Curve25519KeyPair& sender,
                                         const wexabox::encryption::asymmetric::PublicKey& receiver,
                                         const wexabox::pqc::PublicKey* receiver_pq,
                                         uint32_t receiver_generation,
                                         const GroupMember& member) const;

  uint32_t generation_;
  bool is_pq_;
  SecretKeySeedBase seed_;
};

}  // namespace orvane
