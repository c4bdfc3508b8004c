#pragma once

#include <memory>

#include "platform/kem/kem.h"
#include "platform/ovtls/result.h"

namespace ovtls {

enum class KEMAlgorithm { kMlKem768 = 0 };

class KEMPublicKey {
 public:
  // Fails for a wrong length or a coefficient out of range.
  static Result<KEMPublicKey> CreateFromRaw(KEMAlgorithm algorithm, ByteView bytes);

  const orvane::kem::PublicKey& Raw() const { return *key_; }
  Result<orvane::kem::Encapsulation> Encapsulate() const;

 private:
  friend class KEMKeyPair;

  explicit KEMPublicKey(const orvane::kem::PublicKey& key);

  std::shared_ptr<const orvane::kem::PublicKey> key_;
};

class KEMPrivateKey {
 public:
  // Fails for a wrong length, or if the public key inside does not match its stored hash.
  static Result<KEMPrivateKey> CreateFromRaw(KEMAlgorithm algorithm, ByteView bytes);

  const orvane::kem::SecretKey& Raw() const { return *key_; }
  // Fails for a wrong length only: a foreign ciphertext gives an unrelated secret.
  Result<orvane::Secret32> Decapsulate(ByteView ciphertext) const;

 private:
  friend class KEMKeyPair;

  explicit KEMPrivateKey(const orvane::kem::SecretKey& key);

  std::shared_ptr<const orvane::kem::SecretKey> key_;
};

class KEMKeyPair {
 public:
  static Result<KEMKeyPair> Generate(KEMAlgorithm algorithm);

  const KEMPublicKey& Public() const { return public_; }
  const KEMPrivateKey& Private() const { return private_; }

 private:
  explicit KEMKeyPair(const orvane::kem::KeyPair& pair)
      : public_(pair.public_key), private_(pair.secret_key) {}

  KEMPublicKey public_;
  KEMPrivateKey private_;
};

}  // namespace ovtls
