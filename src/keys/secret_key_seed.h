#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/pqc.h"
#include "crypto/symmetric.h"
#include "keys/curve25519_key_pair.h"
#include "keys/secret_key.h"
#include "keys/signing_key.h"
#include "platform/bytes.h"

namespace orvane {

// The context of a derivation that its label alone sets apart.
inline constexpr Hash32 kZeroContext{};

// 32 secret bytes from which a family of keys is derived. Whoever holds the seed derives the same
// key from the same label and context; nothing is cached.
class SecretKeySeedBase {
 public:
  // Throw ClientException (code 3004) unless there are exactly 32 bytes.
  explicit SecretKeySeedBase(ByteView bytes);
  SecretKeySeedBase(const uint8_t* data, size_t length)
      : SecretKeySeedBase(ByteView(data, length)) {}

  explicit SecretKeySeedBase(const wexabox::encryption::symmetric::SecretKey& seed) : seed_(seed) {}
  static SecretKeySeedBase KeyGen();

  const wexabox::encryption::symmetric::SecretKey& Seed() const { return seed_; }
  // The 32 bytes, for as long as this object lives.
  ByteView SeedBytes() const { return seed_.bytes(); }

  SecretKey DeriveSecretKey(std::string_view label, const Hash32& context) const;
  Curve25519KeyPair DeriveEncryptionKeyPair(std::string_view label, const Hash32& context) const;
  SigningKeyPair DeriveSigningKeyPair(std::string_view label, const Hash32& context) const;
  wexabox::pqc::KeyPair DerivePQCKeyPair(std::string_view label, const Hash32& context) const;

 private:
  wexabox::encryption::symmetric::SecretKey seed_;
};

// The seed of one key generation.
class SecretKeySeed : public SecretKeySeedBase {
 public:
  SecretKeySeed(const uint8_t* data, size_t length, uint32_t generation)
      : SecretKeySeedBase(data, length), generation_(generation) {}
  SecretKeySeed(const wexabox::encryption::symmetric::SecretKey& seed, uint32_t generation)
      : SecretKeySeedBase(seed), generation_(generation) {}
  // Throws wexabox::CryptoException (INCORRECT_LENGTH) unless the key has 32 bytes.
  SecretKeySeed(const Bytes& meeting_key, uint32_t generation);
  static SecretKeySeed KeyGen(uint32_t generation);

  uint32_t Generation() const { return generation_; }

 private:
  uint32_t generation_;
};

}  // namespace orvane
