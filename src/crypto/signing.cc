/*
 * Signs and verifies 32-byte hashes with Ed25519 and, in the nested namespace, with P-256. What
 * gets signed is the 64 bytes of label_hash, so a signature made under one label does not verify
 * under another. Verification returns nothing: coming back normally means the signature holds, and
 * failure throws. Ed25519 keys are held in serialized form next to the platform key, P-256 keys as
 * platform objects.
 */
#include "crypto/signing.h"

#include "crypto/sha256.h"

namespace orvane::wexabox::signing {

DetachedSig DetachedSig::from_string(ByteView bytes) {
  util::check_size(bytes.size(), kSize, "from_string: DetachedSig k", util::ThrowIf::NOT_EQUAL);
  return {ToArray<kSize>(bytes)};
}

KeyPair generate_keypair() {
  return KeyPair(value_or_throw(ovtls::KeyPair::Generate(ovtls::KeyType::kEd25519),
                                "generate_keypair", KEY_GENERATION_FAILED));
}

KeyPair generate_keypair_from_seed(ByteView seed) {
  return KeyPair(value_or_throw(ovtls::KeyPair::GenerateFromSeed(ovtls::KeyType::kEd25519, seed),
                                "generate_keypair_from_seed", KEY_GENERATION_FAILED));
}

KeyPair generate_keypair_from_seed(const encryption::symmetric::SecretKey& seed) {
  return generate_keypair_from_seed(seed.bytes());
}

DetachedSig sign_hash(const KeyPair& key, std::string_view label, const Hash32& hash) {
  DetachedSig signature;
  // The overload below does the signing and throws on failure, so the uninitialized bytes are
  // never returned.
  sign_hash(key, label, hash, signature);
  return signature;
}

void sign_hash(const KeyPair& key, std::string_view label, const Hash32& hash,
               MutableByteView out) {
  // A larger buffer is accepted; bytes past kSize are left as they were.
  require(out.size() >= DetachedSig::kSize, "sign_hash", BUFFER_TOO_SMALL);
  const auto signature = key.private_key.ovkey().Sign(sha256::label_hash(label, hash));
  // Both checks come before the copy, so `out` is unchanged when signing fails.
  require(signature && signature->size() == DetachedSig::kSize, "sign_hash", SIGNING_FAILED);
  CopyExactly(*signature, out.first(DetachedSig::kSize));
}

void verify_hash(const PublicKey& key, std::string_view label, const Hash32& hash,
                 ByteView signature) {
  // A wrong length has its own error code, distinct from that of a signature that does not match.
  require(signature.size() == DetachedSig::kSize, "verify_hash", BUFFER_TOO_SMALL);
  require(key.ovkey().Verify(sha256::label_hash(label, hash), signature), "verify_hash",
          VERIFICATION_FAILED);
}

namespace p256 {
namespace {

// With a label the message is 64 bytes, without one it is the bare 32-byte hash. A label that is
// present but empty still counts as a label and gives 64 bytes, so signer and verifier must agree
// on whether there is one.
Bytes Message(std::optional<std::string_view> label, const Hash32& hash) {
  return label ? ToBytes(sha256::label_hash(*label, hash)) : ToBytes(hash);
}

}  // namespace

ovtls::KeyPair generate_keypair() {
  return value_or_throw(ovtls::KeyPair::Generate(ovtls::KeyType::kP256),
                        "wexabox_generate_p256_signing_keypair", KEY_GENERATION_FAILED);
}

std::string sign_hash(const ovtls::KeyPair& key, std::optional<std::string_view> label,
                      const Hash32& hash) {
  return value_or_throw(key.Private().Sign(Message(label, hash)), "wexabox_p256_sign_hash",
                        SIGNING_FAILED);
}

void verify_hash(const ovtls::PublicKey& key, std::optional<std::string_view> label,
                 const Hash32& hash, const DetachedSig& signature) {
  require(key.Verify(Message(label, hash), signature.bytes), "wexabox_p256_verify_hash",
          VERIFICATION_FAILED);
}

}  // namespace p256
}  // namespace orvane::wexabox::signing
