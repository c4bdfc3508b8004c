/*
 * Wraps X25519 key pairs: the exchange functions all lead to one call whose shared secret becomes
 * a key seed, while DeriveSymmetricKey uses the private half alone, with no peer.
 */
#include "keys/curve25519_key_pair.h"

#include "core/hex.h"
#include "crypto/sha256.h"
#include "keys/public_key_hex.h"
#include "keys/secret_key_seed.h"

namespace orvane {

namespace asymmetric = wexabox::encryption::asymmetric;

Curve25519KeyPair Curve25519KeyPair::KeyGen() {
  return Curve25519KeyPair(asymmetric::generate_keypair());
}

std::string Curve25519KeyPair::PublicKeyHex() const { return hexEncode(pair_.public_key.bytes()); }

SecretKeySeedBase Curve25519KeyPair::DiffieHellmanExchange(
    const asymmetric::PublicKey& peer) const {
  return SecretKeySeedBase(asymmetric::shared_secret(pair_, peer));
}

SecretKeySeedBase Curve25519KeyPair::DiffieHellmanExchange(
    const Curve25519PublicKeyHex& peer) const {
  return DiffieHellmanExchange(asymmetric::PublicKey(DecodePublicKeyHex(peer.hex)));
}

SecretKeySeedBase Curve25519KeyPair::dhExchange(const asymmetric::PublicKey& peer) const {
  return DiffieHellmanExchange(peer);
}

// An HMAC over the label, keyed by the private key: the same label gives the same key again, and
// another label an unrelated one.
SecretBytes Curve25519KeyPair::DeriveSymmetricKey(std::string_view label) const {
  Hash32 key = wexabox::sha256::hmac_sha256(pair_.private_key.bytes(), label);
  const ScopedWipe wipe(key);
  return SecretBytes(key);
}

}  // namespace orvane
