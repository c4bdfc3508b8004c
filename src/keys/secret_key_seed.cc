/*
 * Holds a 32-byte seed and derives keys from it on request. Symmetric keys come from
 * SecretKey::DeriveFrom, while key pairs first narrow the seed with symmetric::derive_key and then
 * generate the pair from the result.
 */
#include "keys/secret_key_seed.h"

#include "core/exceptions.h"
#include "crypto/labels.h"

namespace orvane {
namespace {

namespace symmetric = wexabox::encryption::symmetric;

// The length is judged by CreateFromRaw, whose failure is reported with both sizes: 31 bytes give
// "unexpected key length: 31 expected: 32".
symmetric::SecretKey SeedFromBytes(ByteView bytes) {
  const auto key = ovtls::SymmetricKey::CreateFromRaw(bytes);
  if (!key) {
    throw ClientException(ErrorCode::kBadKeyLength,
                          "unexpected key length: " + std::to_string(bytes.size()) +
                              " expected: " + std::to_string(symmetric::SecretKey::kSize));
  }
  return symmetric::SecretKey(*key);
}

}  // namespace

SecretKeySeedBase::SecretKeySeedBase(ByteView bytes) : seed_(SeedFromBytes(bytes)) {}

SecretKeySeedBase SecretKeySeedBase::KeyGen() {
  const auto key = ovtls::SymmetricKey::Generate();
  if (!key) {
    throw ClientException(ErrorCode::kGeneric, "key gen failed: " + key.error()->message());
  }
  return SecretKeySeedBase(symmetric::SecretKey(*key));
}

SecretKey SecretKeySeedBase::DeriveSecretKey(std::string_view label, const Hash32& context) const {
  return SecretKey::DeriveFrom(seed_, label, context);
}

// Narrows the seed exactly as DeriveSigningKeyPair does, so the same label and context would start
// both pairs from the same 32 bytes. Distinct labels keep them apart.
Curve25519KeyPair SecretKeySeedBase::DeriveEncryptionKeyPair(std::string_view label,
                                                             const Hash32& context) const {
  return Curve25519KeyPair(wexabox::encryption::asymmetric::generate_keypair_from_seed(
      symmetric::derive_key(seed_, label, context)));
}

SigningKeyPair SecretKeySeedBase::DeriveSigningKeyPair(std::string_view label,
                                                       const Hash32& context) const {
  return SigningKeyPair(
      wexabox::signing::generate_keypair_from_seed(symmetric::derive_key(seed_, label, context)));
}

wexabox::pqc::KeyPair SecretKeySeedBase::DerivePQCKeyPair(std::string_view label,
                                                          const Hash32& context) const {
  // Kyber generation takes two seeds, so the narrowed key is split once more under two fixed
  // labels. Changing either label or the order of the arguments would yield a different pair from
  // the same seed.
  const auto narrowed = symmetric::derive_key(seed_, label, context);
  const auto key_seed = symmetric::derive_key(narrowed, labels::kKdfPQCD, kZeroContext);
  const auto rejection_seed = symmetric::derive_key(narrowed, labels::kKdfPQCZ, kZeroContext);
  return wexabox::pqc::generate_keypair_from_seed(key_seed.bytes(), rejection_seed.bytes());
}

// Goes through from_vector and not SeedFromBytes, which is why a wrong length surfaces as a
// different exception here.
SecretKeySeed::SecretKeySeed(const Bytes& meeting_key, uint32_t generation)
    : SecretKeySeed(symmetric::SecretKey::from_vector(meeting_key), generation) {}

SecretKeySeed SecretKeySeed::KeyGen(uint32_t generation) {
  return SecretKeySeed(SecretKeySeedBase::KeyGen().Seed(), generation);
}

}  // namespace orvane
