#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/pqc.h"
#include "keys/curve25519_key_pair.h"
#include "keys/secret_key_seed.h"
#include "keys/signing_key.h"
#include "platform/bytes.h"

namespace client {
class SigchainDevicePublicKeys;
}

namespace orvane {

// The long-term keys of a device, an escrow device or a backup key: Ed25519 to sign, X25519 to
// receive boxes and, on a post-quantum device, Kyber768. An immutable value, safe to use from
// several threads.
class DeviceKey {
 public:
  DeviceKey(SigningKeyPair signing, Curve25519KeyPair encryption,
            std::optional<wexabox::pqc::KeyPair> pq = std::nullopt);
  static DeviceKey KeyGen(bool pq);

  // The stored form is a client.DeviceKey message, which other clients read too.
  //
  // Parse does not check that private and public halves belong together. It throws
  // ProtobufParseException, wexabox::CryptoException for a malformed key, and OldDeviceKeyException
  // for a key from before devices had an encryption key.
  static DeviceKey Parse(ByteView serialized);
  SecretBytes Serialize() const;

  wexabox::signing::DetachedSig Sign(std::string_view label, const Hash32& hash) const;
  // Throws wexabox::CryptoException (VERIFICATION_FAILED) for a bad signature.
  void Verify(std::string_view label, const Hash32& hash,
              const wexabox::signing::DetachedSig& signature) const;

  SecretKeySeedBase DiffieHellmanExchange(
      const wexabox::encryption::asymmetric::PublicKey& peer) const;
  SecretBytes DeriveSymmetricKey(std::string_view label) const;

  const SigningKeyPair& GetSigningKeyPair() const { return signing_; }
  const Curve25519KeyPair& GetEncryptionKeyPair() const { return encryption_; }

  wexabox::encryption::asymmetric::PublicKey PublicEncryptionKey() const;
  wexabox::signing::PublicKey PublicSigningKey() const;
  std::string PublicSigningKeyHex() const;
  std::string PublicSigningKeySecurityCode() const;

  bool HasPQ() const { return pq_.has_value(); }
  // Throws ClientException unless HasPQ().
  const wexabox::pqc::KeyPair& GetPQKeyPair() const;
  std::optional<wexabox::pqc::PublicKey> MaybeGetPQPublicKey() const;

  // Throws ClientException unless these are the keys that the chain's entry announces and each
  // private half belongs to its public half.
  void VerifyConsistencyWithSigchain(const client::SigchainDevicePublicKeys& entry) const;

 private:
  static void verifyKeyPair(const ovtls::PrivateKey& private_key,
                            const ovtls::PublicKey& public_key);
  void verifyPQConsistency(const client::SigchainDevicePublicKeys& entry) const;

  SigningKeyPair signing_;
  Curve25519KeyPair encryption_;
  std::optional<wexabox::pqc::KeyPair> pq_;
};

}  // namespace orvane
