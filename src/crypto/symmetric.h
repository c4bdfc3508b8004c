// Key derivation and boxes. Each takes a label, which names the purpose, and a context, which names
// the occasion; a result made for one pair is useless under any other. Failures throw
// CryptoException and release no plaintext.

#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "crypto/crypto_exception.h"
#include "crypto/secret_key.h"
#include "crypto/signing.h"
#include "platform/bytes.h"

namespace orvane::wexabox::encryption::symmetric {

using Algorithm = ovtls::SymmetricKey::Algorithm;

// The input must have at least 32 bytes.
SecretKey derive_key(ByteView input, std::string_view label, const Hash32& context);
SecretKey derive_key(const SecretKey& input, std::string_view label, const Hash32& context);
SecretKey derive_key(const signing::PrivateKey& input, std::string_view label,
                     const Hash32& context);

std::array<uint8_t, 64> make_associated_data(std::string_view label, const Hash32& context);

Bytes encrypt(const SecretKey& key, std::string_view label, const Hash32& context,
              ByteView plaintext, Algorithm algorithm);
// Throws DECRYPTION_FAILED, or BUFFER_TOO_SMALL for fewer than 40 bytes.
Bytes decrypt(const SecretKey& key, std::string_view label, const Hash32& context, ByteView box,
              Algorithm algorithm);

// A box that also commits to its plaintext and context, so that it cannot be made to open to
// something else under another key.
Bytes encrypt_with_bound_key(const SecretKey& key, std::string_view label, const Hash32& context,
                             ByteView plaintext, Algorithm algorithm);
// Throws DECRYPTION_FAILED, MAC_MISMATCH for another context, or BUFFER_TOO_SMALL for fewer than
// 104 bytes.
Bytes decrypt_with_bound_key(const SecretKey& key, std::string_view label, const Hash32& context,
                             ByteView box, Algorithm algorithm);

void const_time_equal_or_throw(const Hash32& a, const Hash32& b, WexaboxError code);

}  // namespace orvane::wexabox::encryption::symmetric
