// Signatures over a label and a hash. Failures throw CryptoException.

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto_exception.h"
#include "crypto/secret_key.h"
#include "crypto/serialized_key.h"
#include "platform/bytes.h"

namespace orvane::wexabox::signing {

using PublicKey = SerializedKey<SerializedKeyType::kEd25519Public>;
using PrivateKey = SerializedKey<SerializedKeyType::kEd25519Private>;
using KeyPair =
    SerializedKeyPair<SerializedKeyType::kEd25519Private, SerializedKeyType::kEd25519Public>;

// An Ed25519 signature. Converts to ByteView.
struct DetachedSig : std::array<uint8_t, 64> {
  static constexpr size_t kSize = 64;

  // Throws INCORRECT_LENGTH unless there are exactly 64 bytes.
  static DetachedSig from_string(ByteView bytes);
  std::string to_string() const { return ToString(*this); }
};

KeyPair generate_keypair();
// The seed has 32 bytes, and always gives the same pair.
KeyPair generate_keypair_from_seed(ByteView seed);
KeyPair generate_keypair_from_seed(const encryption::symmetric::SecretKey& seed);

// Signs SHA-256(label) followed by `hash`.
DetachedSig sign_hash(const KeyPair& key, std::string_view label, const Hash32& hash);
// Writes the first 64 bytes of `out`.
void sign_hash(const KeyPair& key, std::string_view label, const Hash32& hash, MutableByteView out);

// Returns only if the signature is good. Throws VERIFICATION_FAILED, or BUFFER_TOO_SMALL if it does
// not have 64 bytes.
void verify_hash(const PublicKey& key, std::string_view label, const Hash32& hash,
                 ByteView signature);

// ECDSA, with which a certificate vouches for the key server's keys. Without a label the message is
// the bare hash.
namespace p256 {

// In DER.
struct DetachedSig {
  std::string bytes;
};

ovtls::KeyPair generate_keypair();
std::string sign_hash(const ovtls::KeyPair& key, std::optional<std::string_view> label,
                      const Hash32& hash);
void verify_hash(const ovtls::PublicKey& key, std::optional<std::string_view> label,
                 const Hash32& hash, const DetachedSig& signature);

}  // namespace p256
}  // namespace orvane::wexabox::signing
