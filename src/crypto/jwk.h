// The public keys of JSON Web Keys, and the RS, PS and ES signatures of the tokens that they sign.
// Numbers are big-endian byte strings. Keys are immutable and usable from many threads. Failures
// throw CryptoException; a verification returns only if the signature is good.

#pragma once

#include <memory>
#include <string>

#include "crypto/bignum.h"
#include "crypto/crypto_exception.h"
#include "platform/bytes.h"

struct evp_pkey_st;

namespace orvane::wexabox::signing::hilev {

class OpenSSLPublicKey {
 public:
  OpenSSLPublicKey() = default;
  virtual ~OpenSSLPublicKey() = default;

  // In bits; 0 without a key.
  int GetSize() const;
  // A PEM "PUBLIC KEY" block.
  std::string Serialize() const;

 protected:
  BignumPtr getParam(const char* name) const;

  std::shared_ptr<evp_pkey_st> key_;
};

class PublicKeyRSA : public OpenSSLPublicKey {
 public:
  enum class Digest { RS256 = 0, RS384 = 1, RS512 = 2, PS256 = 3, PS384 = 4, PS512 = 5 };

  // Any size is accepted: the caller judges GetSize.
  static PublicKeyRSA Load(ByteView n, ByteView e);

  BignumPtr GetN() const { return getParam("n"); }
  BignumPtr GetE() const { return getParam("e"); }

  // With PSS, the salt must be as long as the digest.
  void VerifyRSA(ByteView message, Digest digest, ByteView signature) const;
};

class PublicKeyEC : public OpenSSLPublicKey {
 public:
  enum class Curve { P256 = 0, P384 = 1, P521 = 2 };
  enum class Digest { ES256 = 0, ES384 = 1, ES512 = 2 };

  // The point must lie on the curve, and each coordinate have the curve's full width.
  static PublicKeyEC Load(Curve curve, ByteView x, ByteView y);

  // The signature is r followed by s. The caller sees to it that digest and curve go together.
  void VerifyEC(ByteView message, Digest digest, ByteView signature) const;
};

}  // namespace orvane::wexabox::signing::hilev
