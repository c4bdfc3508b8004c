/*
 * Derives the X25519 and Kyber768 key pairs of a voicemail seed on demand and keeps them in a
 * block that copies of the seed share. The public key types are built from these pairs and carry
 * the seed's generation and type.
 */
#include "keys/voicemail/seed.h"

#include <mutex>
#include <optional>

#include "crypto/labels.h"

namespace orvane::voicemail {

template <>
X25519PublicKey::VoicemailPublicKey(const Seed& seed) : VoicemailPublicKey(seed.PublicKey()) {}

template <>
VoicemailKyber768PublicKey::VoicemailPublicKey(const Seed& seed)
    : VoicemailPublicKey(seed.Kyber768PublicKey()) {}

// A mutex rather than std::call_once, as for mail seeds: a derivation may throw, and the next call
// must be free to try again.
struct Seed::DerivedPairs {
  // Guards both pairs, so deriving one makes a caller of the other wait.
  std::mutex mutex;
  std::optional<Curve25519KeyPair> x25519;
  std::optional<wexabox::pqc::KeyPair> kyber768;
};

Seed::Seed(const SecretKeySeedBase& seed, uint32_t generation, KeyType type)
    : SeedOrError(seed), kid_(type, generation), derived_(std::make_shared<DerivedPairs>()) {}

// An error seed gets its block too, so the derivations can lock it before they find out that there
// is no seed.
Seed::Seed(const KeyAccessError& error, uint32_t generation, KeyType type)
    : SeedOrError(error), kid_(type, generation), derived_(std::make_shared<DerivedPairs>()) {}

// A derivation that throws leaves nothing behind.
Curve25519KeyPair Seed::X25519() const {
  const std::lock_guard lock(derived_->mutex);
  auto& pair = derived_->x25519;
  if (!pair) {
    pair.emplace(get_seed_or_throw().DeriveEncryptionKeyPair(labels::kKdfPerUserApplication1X25519,
                                                             kZeroContext));
  }
  // Returns a copy made under the lock, so callers never hold a reference into the shared block.
  return *pair;
}

wexabox::pqc::KeyPair Seed::Kyber768() const {
  const std::lock_guard lock(derived_->mutex);
  auto& pair = derived_->kyber768;
  if (!pair) {
    pair.emplace(get_seed_or_throw().DerivePQCKeyPair(labels::kKdfPerUserApplication1Kyber768,
                                                      kZeroContext));
  }
  return *pair;
}

X25519PublicKey Seed::PublicKey() const {
  // X25519() takes the lock itself; holding it here as well would deadlock, as std::mutex is not
  // recursive.
  return {X25519().PublicKey(), get_key_generation(), get_key_type()};
}

VoicemailKyber768PublicKey Seed::Kyber768PublicKey() const {
  return {Kyber768().public_key, get_key_generation(), get_key_type()};
}

}  // namespace orvane::voicemail
