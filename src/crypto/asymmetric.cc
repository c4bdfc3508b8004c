/*
 * Adapts ovtls X25519 calls to the project's key types, turning a failed result into an exception
 * that names the operation and carries its code. A random pair is a seeded pair whose seed is a
 * fresh symmetric key.
 */
#include "crypto/asymmetric.h"

namespace orvane::wexabox::encryption::asymmetric {

KeyPair generate_keypair() { return generate_keypair_from_seed(symmetric::generate_key()); }

KeyPair generate_keypair_from_seed(const symmetric::SecretKey& seed) {
  return KeyPair(
      value_or_throw(ovtls::KeyPair::GenerateFromSeed(ovtls::KeyType::kX25519, seed.bytes()),
                     "generate_keypair_from_seed", KEY_GENERATION_FAILED));
}

symmetric::SecretKey shared_secret(const KeyPair& own, const PublicKey& peer) {
  return symmetric::SecretKey(
      value_or_throw(own.private_key.ovkey().SharedSymmetricKey(peer.ovkey()), "shared_secret",
                     KEY_AGREEMENT_FAILED));
}

}  // namespace orvane::wexabox::encryption::asymmetric
