#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "core/chain_types.h"
#include "keys/device_key.h"
#include "keys/device_public_keys.h"
#include "keys/entity_key.h"
#include "keys/mail/seed.h"
#include "keys/secret_key_seed.h"

namespace client {
class PerUserKeyEntry;
class PerUserKeyFull;
}  // namespace client
namespace orvaned::v1 {
class PerUserKeyDeviceBoxAssociatedData;
class UserKeyBox;
}  // namespace orvaned::v1

namespace orvane {

// A per-user key: one generation of the secret that a user's devices share. Every key in it is
// derived from the seed on demand, so the seed is all that is boxed and stored.
//
// A key read back from the chain has only the parts that the generation's entry advertised, since
// nobody can have verified or encrypted for any other; asking for one throws ClientException. A key
// without an entry has them all.
class PUK : public IVerifiedSigchainEntityKey {
 public:
  // A new generation, with a random seed.
  PUK(uint32_t generation, bool is_pq);
  PUK(const SecretKeySeedBase& seed, uint32_t generation, bool is_pq);
  PUK(const SecretKeySeedBase& seed, uint32_t generation, bool is_pq,
      const client::PerUserKeyEntry& entry);
  // A stored seed of the generation that `entry` advertises. Whether it is post-quantum is the
  // entry's to say, not the record's: the record holds what a box claimed.
  PUK(const client::PerUserKeyFull& stored, const client::PerUserKeyEntry& entry);
  // Whether the chain advertises post-quantum keys for the generation of `entry`.
  static bool IsPQEntry(const client::PerUserKeyEntry& entry);

  client::PerUserKeyFull Serialize(const orvaned::v1::PerUserKeyDeviceBoxAssociatedData& ad) const;
  PUK CloneWithGen(uint32_t generation) const;

  // Seals the seed for a device: with X25519 and Kyber768 if the device has both, else with X25519.
  // A post-quantum key is refused (code 20017) for a device that would weaken it.
  orvaned::v1::UserKeyBox BoxForDevice(const DeviceKey& sender,
                                       const SigchainDevicePublicKeys& receiver) const;
  // Opens such a box. `sender_key` must come from the chain, not from the box. The generation is
  // the box's and the post-quantum flag is `entry`'s, as any device may box a seed under either
  // flag: the caller compares the result with `entry`.
  static PUK UnboxFromDevice(const orvaned::v1::UserKeyBox& box, const DeviceKey& device_key,
                             const wexabox::encryption::asymmetric::PublicKey& sender_key,
                             const client::PerUserKeyEntry& entry);

  bool IsPQ() const override { return is_pq_; }
  uint32_t Generation() const override { return generation_; }
  const SecretKeySeedBase& Seed() const { return seed_; }
  SecretBytes SerializeSecret() const override;

  Curve25519KeyPair X25519() const override;
  // Empty unless IsPQ().
  std::optional<wexabox::pqc::KeyPair> Kyber768() const override;
  SecretKey GetSymmetricKey() const;
  SecretKeySeedBase DiffieHellmanExchange(
      const wexabox::encryption::asymmetric::PublicKey& peer) const;

  bool HasRandomizationCommitment() const { return advertised_.commitment; }
  Hash32 RandomizationCommitment() const;

  bool HasEmailPUK() const { return advertised_.email_key; }
  wmail::EmailSeed GetEmailPUK() const;
  Curve25519KeyPair EmailX25519() const;
  wexabox::pqc::KeyPair EmailKyber768() const;
  bool HasEmailRandomizationCommitment() const { return advertised_.email_commitment; }
  Hash32 EmailRandomizationCommitment() const;

  bool HasApplicationX25519(SigchainAppKeyIndex slot) const;
  bool HasApplicationKyber768(SigchainAppKeyIndex slot) const;
  // These three refuse the EMAIL slot: mail keys come from GetEmailPUK().
  SecretKeySeedBase ApplicationSeed(SigchainAppKeyIndex slot) const;
  Curve25519KeyPair ApplicationX25519(SigchainAppKeyIndex slot) const;
  wexabox::pqc::KeyPair ApplicationKyber768(SigchainAppKeyIndex slot) const;
  // The public keys of the slots that exist, in slot order and including the EMAIL slot.
  std::vector<wexabox::encryption::asymmetric::PublicKey> ApplicationX25519PublicKeys() const;
  std::vector<wexabox::pqc::PublicKey> ApplicationKyber768PublicKeys() const;

 private:
  struct AdvertisedParts {
    bool email_key = true;
    bool email_commitment = true;
    bool commitment = true;
    size_t application_keys = std::numeric_limits<size_t>::max();
  };

  SecretKeySeedBase applicationSeed(SigchainAppKeyIndex slot) const;
  Curve25519KeyPair applicationX25519(SigchainAppKeyIndex slot) const;
  wexabox::pqc::KeyPair applicationKyber768(SigchainAppKeyIndex slot) const;

  uint32_t generation_;
  bool is_pq_;
  SecretKeySeedBase seed_;
  AdvertisedParts advertised_;
};

}  // namespace orvane
