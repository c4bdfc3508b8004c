#pragma once

#include <string_view>

#include "crypto/symmetric.h"
#include "platform/bytes.h"

namespace orvane {

// A 32-byte symmetric key. An immutable value, safe to use from several threads.
//
// A box opens only under the label and context it was sealed with; otherwise the decryptions throw
// wexabox::CryptoException.
class SecretKey {
 public:
  using Algorithm = ovtls::SymmetricKey::Algorithm;

  explicit SecretKey(const wexabox::encryption::symmetric::SecretKey& key) : key_(key) {}

  // Not interchangeable with symmetric::derive_key: the same inputs give unrelated keys.
  static SecretKey DeriveFrom(const wexabox::encryption::symmetric::SecretKey& key,
                              std::string_view label, const Hash32& context);

  const wexabox::encryption::symmetric::SecretKey& GetSecretKey() const { return key_; }
  SecretBytes Export() const;

  Bytes Encrypt(std::string_view label, const Hash32& context, ByteView plaintext,
                Algorithm algorithm) const;
  Bytes Decrypt(std::string_view label, const Hash32& context, ByteView ciphertext,
                Algorithm algorithm) const;

  // These boxes also commit to their plaintext and context.
  Bytes EncryptWithBoundKey(std::string_view label, const Hash32& context, ByteView plaintext,
                            Algorithm algorithm) const;
  Bytes DecryptWithBoundKey(std::string_view label, const Hash32& context, ByteView ciphertext,
                            Algorithm algorithm) const;

 private:
  wexabox::encryption::symmetric::SecretKey key_;
};

}  // namespace orvane
