// Asymmetric keys: Ed25519, X25519, P-256, and whatever key a certificate carries.

#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ovtls/result.h"
#include "platform/ovtls/symmetric_key.h"

struct evp_pkey_st;

namespace ovtls {

// The values are OpenSSL's numbers for the algorithms. The key of a certificate may have others.
enum class KeyType { kRsa = 6, kP256 = 408, kX25519 = 1034, kEd25519 = 1087 };

class PublicKey {
 public:
  // Takes what Raw gives.
  static Result<PublicKey> CreateFromDER(ByteView bytes, KeyType type);

  KeyType Type() const { return type_; }
  // The 32 bytes of an Ed25519 or X25519 key; otherwise a DER SubjectPublicKeyInfo.
  Bytes Raw() const;

  // Ed25519 over the message itself; DER ECDSA or RSA PKCS #1 v1.5 over its SHA-256.
  Status Verify(ByteView message, ByteView signature) const;

  // The algorithm and the key in hexadecimal.
  std::string DebugSummary() const;

  bool operator==(const PublicKey& other) const;

 private:
  friend class Certificate;
  friend class PrivateKey;

  explicit PublicKey(KeyType type) : type_(type) {}
  static Result<PublicKey> fromOpenSsl(evp_pkey_st* key);

  KeyType type_;
  std::array<uint8_t, 32> curve25519_{};  // Ed25519 and X25519
  std::shared_ptr<evp_pkey_st> other_;    // every other type
};

class PrivateKey {
 public:
  // Takes what Raw gives.
  static Result<PrivateKey> CreateFromDER(KeyType type, ByteView bytes);
  // The first private key in the text. Encrypted keys are refused.
  static Result<PrivateKey> CreateFromPEM(std::string_view pem);

  KeyType Type() const { return type_; }
  // The Ed25519 seed or X25519 scalar; otherwise the key in DER.
  orvane::SecretBytes Raw() const;

  Result<PublicKey> ToPublicKey() const;

  // Makes what PublicKey::Verify checks.
  Result<std::string> Sign(ByteView message) const;

  // SHA-256 of the X25519 agreement. Fails for a peer key of low order, which would make the
  // agreement zero whatever our key is.
  Result<SymmetricKey> SharedSymmetricKey(const PublicKey& peer) const;

  bool operator==(const PrivateKey& other) const {
    return type_ == other.type_ && Raw() == other.Raw();
  }

 private:
  friend class KeyPair;

  explicit PrivateKey(KeyType type) : type_(type) {}
  static Result<PrivateKey> adopt(evp_pkey_st* key);

  KeyType type_;
  // Ed25519: the seed, then the public key computed from it. X25519: the scalar, then zeros.
  orvane::SecretArray<64> curve25519_;
  std::shared_ptr<evp_pkey_st> other_;
};

class KeyPair {
 public:
  // `rsa_bits` matters for RSA keys only.
  static Result<KeyPair> Generate(KeyType type, size_t rsa_bits = 2048);
  // Ed25519 and X25519 only: the 32 bytes are the private key.
  static Result<KeyPair> GenerateFromSeed(KeyType type, ByteView seed);
  static Result<KeyPair> FromPrivateKey(const PrivateKey& key);

  const PrivateKey& Private() const { return private_; }
  const PublicKey& Public() const { return public_; }

 private:
  KeyPair(PrivateKey private_key, PublicKey public_key)
      : private_(std::move(private_key)), public_(std::move(public_key)) {}

  PrivateKey private_;
  PublicKey public_;
};

}  // namespace ovtls
