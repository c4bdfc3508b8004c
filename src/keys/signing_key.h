// Ed25519 keys: the pair that signs, the public key that verifies, and the code people compare.
// All are immutable values, safe to use from several threads.

#pragma once

#include <string>
#include <string_view>

#include "crypto/signing.h"
#include "keys/lifespan.h"
#include "platform/bytes.h"

namespace orvaned::v1 {
class KID;
}

namespace orvane {

// The hex text of a serialized signing key; a type of its own so that it cannot pass for bytes.
struct EdDSAPublicKeyHex {
  std::string hex;
};

// Reads the first 68 digits, of either case. Throws std::invalid_argument unless they are there,
// and wexabox::CryptoException unless they are a signing key.
wexabox::signing::PublicKey EdDSAPublicKeyFromHex(const std::string& hex);

// The 40 decimal digits that users read to each other to check a key out of band.
std::string SecurityCode(const wexabox::signing::PublicKey& key);
std::string SecurityCode(const Hash32& hash);

class IEdDSAPublicKeyGetter {
 public:
  virtual ~IEdDSAPublicKeyGetter() = default;

  virtual wexabox::signing::PublicKey PublicKey() const = 0;
  virtual std::string PublicKeyHex() const;
  virtual std::string PublicKeySecurityCode() const;
};

class SigningKeyPair : public IEdDSAPublicKeyGetter {
 public:
  explicit SigningKeyPair(const wexabox::signing::KeyPair& pair) : pair_(pair) {}
  static SigningKeyPair KeyGen();

  wexabox::signing::PublicKey PublicKey() const override { return pair_.public_key; }

  wexabox::signing::DetachedSig Sign(std::string_view label, const Hash32& hash) const;
  // Throws wexabox::CryptoException (VERIFICATION_FAILED) for a bad signature.
  void Verify(std::string_view label, const Hash32& hash,
              const wexabox::signing::DetachedSig& signature) const;

 private:
  friend class DeviceKey;

  wexabox::signing::KeyPair pair_;
};

class SigningKeyVerifyingOnly : public IEdDSAPublicKeyGetter {
 public:
  explicit SigningKeyVerifyingOnly(const wexabox::signing::PublicKey& key) : key_(key) {}
  explicit SigningKeyVerifyingOnly(const orvaned::v1::KID& kid);
  explicit SigningKeyVerifyingOnly(const EdDSAPublicKeyHex& hex);

  wexabox::signing::PublicKey PublicKey() const override { return key_; }

  // Throws wexabox::CryptoException (VERIFICATION_FAILED) for a bad signature.
  virtual void Verify(std::string_view label, const Hash32& hash,
                      const wexabox::signing::DetachedSig& signature) const;

 private:
  wexabox::signing::PublicKey key_;
};

// A signing key of the key server. Outside its lifespan it refuses every signature, unchecked,
// with a ClientException of code 3001.
class SigningKeyVerifyingOnlyWithLifespan : public SigningKeyVerifyingOnly {
 public:
  // The clock must outlive the key and its copies.
  SigningKeyVerifyingOnlyWithLifespan(const wexabox::signing::PublicKey& key,
                                      const Lifespan& lifespan, const IClock* clock)
      : SigningKeyVerifyingOnly(key), lifespan_(lifespan), clock_(clock) {}

  // Requires the key to be valid now.
  void Verify(std::string_view label, const Hash32& hash,
              const wexabox::signing::DetachedSig& signature) const override;
  // Requires the key to be valid at `time`.
  void Verify(std::string_view label, const Hash32& hash,
              const wexabox::signing::DetachedSig& signature, UtcTime time) const;

  Lifespan GetLifespan() const { return lifespan_; }

 private:
  Lifespan lifespan_;
  const IClock* clock_;
};

}  // namespace orvane
