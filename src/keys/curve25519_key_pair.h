#pragma once

#include <string>
#include <string_view>

#include "crypto/asymmetric.h"
#include "platform/bytes.h"

namespace orvane {

class SecretKeySeedBase;

// The hex text of a serialized X25519 key; a type of its own so that it cannot pass for bytes.
struct Curve25519PublicKeyHex {
  std::string hex;
};

// An X25519 key pair. An immutable value, safe to use from several threads.
class Curve25519KeyPair {
 public:
  explicit Curve25519KeyPair(const wexabox::encryption::asymmetric::KeyPair& pair) : pair_(pair) {}
  static Curve25519KeyPair KeyGen();

  Curve25519KeyPair Clone() const { return *this; }

  wexabox::encryption::asymmetric::PublicKey PublicKey() const { return pair_.public_key; }
  std::string PublicKeyHex() const;

  // The secret shared with the holder of `peer`. Throws wexabox::CryptoException
  // (KEY_AGREEMENT_FAILED) for a key of low order.
  SecretKeySeedBase DiffieHellmanExchange(
      const wexabox::encryption::asymmetric::PublicKey& peer) const;
  SecretKeySeedBase DiffieHellmanExchange(const Curve25519PublicKeyHex& peer) const;
  SecretKeySeedBase dhExchange(const wexabox::encryption::asymmetric::PublicKey& peer) const;

  // 32 bytes that only the holder of the private key can compute: the key of local storage.
  SecretBytes DeriveSymmetricKey(std::string_view label) const;

 private:
  friend class DeviceKey;

  wexabox::encryption::asymmetric::KeyPair pair_;
};

}  // namespace orvane
