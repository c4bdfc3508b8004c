/*
 * Wraps the signing library in key types that are built from a pair, a protobuf key id or hex
 * text. Signing and verifying pass through a label, so a signature made under one label does not
 * verify under another. The key with a lifespan first checks the time, against its clock or a
 * given moment, and then hands over to its base class for the signature. Security codes come from
 * a hash of the serialized public key.
 */
#include "keys/signing_key.h"

#include "core/exceptions.h"
#include "core/hex.h"
#include "core/time_format.h"
#include "crypto/digits.h"
#include "crypto/labels.h"
#include "crypto/sha256.h"
#include "keys/public_key_hex.h"
#include "proto/orvaned/v1/common.pb.h"

namespace orvane {

namespace signing = wexabox::signing;

signing::PublicKey EdDSAPublicKeyFromHex(const std::string& hex) {
  return signing::PublicKey(DecodePublicKeyHex(hex));
}

std::string SecurityCode(const signing::PublicKey& key) {
  // Hashes the serialized bytes, not their hex text, then goes on to the Hash32 overload, so a
  // caller who already holds that hash gets the same digits.
  return SecurityCode(wexabox::sha256::sha256(key.bytes()));
}

std::string SecurityCode(const Hash32& hash) {
  // The digits depend on the label as well as the hash; changing it would change every code users
  // compare.
  return wexabox::digits::hash_to_digits(hash, labels::kMacSecurityCode);
}

std::string IEdDSAPublicKeyGetter::PublicKeyHex() const { return hexEncode(PublicKey().bytes()); }

std::string IEdDSAPublicKeyGetter::PublicKeySecurityCode() const {
  return SecurityCode(PublicKey());
}

SigningKeyPair SigningKeyPair::KeyGen() { return SigningKeyPair(signing::generate_keypair()); }

signing::DetachedSig SigningKeyPair::Sign(std::string_view label, const Hash32& hash) const {
  return signing::sign_hash(pair_, label, hash);
}

void SigningKeyPair::Verify(std::string_view label, const Hash32& hash,
                            const signing::DetachedSig& signature) const {
  signing::verify_hash(pair_.public_key, label, hash, signature);
}

SigningKeyVerifyingOnly::SigningKeyVerifyingOnly(const orvaned::v1::KID& kid)
    : key_(signing::PublicKey::from_string(kid.kid())) {}

SigningKeyVerifyingOnly::SigningKeyVerifyingOnly(const EdDSAPublicKeyHex& hex)
    : key_(EdDSAPublicKeyFromHex(hex.hex)) {}

void SigningKeyVerifyingOnly::Verify(std::string_view label, const Hash32& hash,
                                     const signing::DetachedSig& signature) const {
  signing::verify_hash(key_, label, hash, signature);
}

void SigningKeyVerifyingOnlyWithLifespan::Verify(std::string_view label, const Hash32& hash,
                                                 const signing::DetachedSig& signature) const {
  // The time is tested first, so an expired key reports kKeyNotValidAtTime even when the signature
  // is bad as well.
  if (!lifespan_.CoversNow(clock_)) {
    OV_THROW(kKeyNotValidAtTime, kNone, "key is not valid at this time point");
  }
  // The qualified name is needed: a plain Verify with these three arguments would select this same
  // override and recurse without end.
  SigningKeyVerifyingOnly::Verify(label, hash, signature);
}

void SigningKeyVerifyingOnlyWithLifespan::Verify(std::string_view label, const Hash32& hash,
                                                 const signing::DetachedSig& signature,
                                                 UtcTime time) const {
  // Only the caller's `time` counts here; the clock is not read, so an old signature can be
  // checked after the key has expired.
  if (!lifespan_.Covers(time)) {
    OV_THROW(kKeyNotValidAtTime, kNone,
             "key is not valid at the given time point: ", fmtTime(time));
  }
  SigningKeyVerifyingOnly::Verify(label, hash, signature);
}

}  // namespace orvane
