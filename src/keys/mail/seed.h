#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "keys/mail/key_type.h"
#include "keys/mail/public_keys.h"
#include "keys/seed_or_error.h"

namespace email_crypto {
class EmailSeed;
}

namespace orvane::wmail {

// One key generation of a mail entity. Its key type selects the labels that its keys are derived
// with. Whatever needs the seed throws KeyAccessError if this device cannot read it.
//
// The two key pairs are derived once, on first use, and shared by the copies of a seed, which may
// be on several threads. They are wiped with the last copy.
class EmailSeed : public SeedOrError {
 public:
  EmailSeed(const SecretKeySeedBase& seed, uint32_t generation, KeyType type);
  EmailSeed(const KeyAccessError& error, uint32_t generation, KeyType type);

  // The only generation of an entity without a sigchain.
  static EmailSeed PlaintextSeed(const SecretKeySeedBase& seed);
  static EmailSeed PasswordSeed(const SecretKeySeedBase& seed);

  uint32_t get_key_generation() const { return generation_; }
  KeyType get_key_type() const { return type_; }
  email_crypto::EmailKID get_kid() const;
  bool equals(const email_crypto::EmailKID& kid) const;

  // Whether recipient boxes for this seed may be post-quantum.
  bool is_pqc_seed() const;

  Curve25519KeyPair X25519() const;
  EmailX25519PublicKey PublicKey() const;
  // These two throw KeyAccessError for a classical key type.
  wexabox::pqc::KeyPair Kyber768() const;
  EmailKyber768PublicKey Kyber768PublicKey() const;

  SecretKey derive_symmetric_key(std::string_view label) const;
  // Only per-user seeds have one; throws KeyAccessError for the others.
  SecretKey derive_randomization_key() const;

  // The message holds the seed in the clear.
  email_crypto::EmailSeed Serialize() const;

 private:
  struct DerivedPairs;

  uint32_t generation_;
  KeyType type_;
  std::shared_ptr<DerivedPairs> derived_;
};

}  // namespace orvane::wmail
