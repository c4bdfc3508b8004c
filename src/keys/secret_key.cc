/*
 * Derives symmetric keys and seals or opens boxes with them by handing the wrapped key to the
 * crypto library. Label and context pass through unchanged, so both sides must supply the same
 * ones. Encrypt pairs with Decrypt, and EncryptWithBoundKey with DecryptWithBoundKey.
 */
#include "keys/secret_key.h"

#include "core/exceptions.h"

namespace orvane {

namespace symmetric = wexabox::encryption::symmetric;

SecretKey SecretKey::DeriveFrom(const symmetric::SecretKey& key, std::string_view label,
                                const Hash32& context) {
  // Derive takes the context before the label, the reverse of this method's own order. It reports
  // failure in its result, which has to be checked before it is dereferenced below.
  const auto derived = key.ovkey().Derive(context, label);
  if (!derived) {
    OV_THROW(kGeneric, kEncryption, derived.error()->message());
  }
  return SecretKey(symmetric::SecretKey(*derived));
}

SecretBytes SecretKey::Export() const { return SecretBytes(key_.bytes()); }

Bytes SecretKey::Encrypt(std::string_view label, const Hash32& context, ByteView plaintext,
                         Algorithm algorithm) const {
  return symmetric::encrypt(key_, label, context, plaintext, algorithm);
}

Bytes SecretKey::Decrypt(std::string_view label, const Hash32& context, ByteView ciphertext,
                         Algorithm algorithm) const {
  return symmetric::decrypt(key_, label, context, ciphertext, algorithm);
}

Bytes SecretKey::EncryptWithBoundKey(std::string_view label, const Hash32& context,
                                     ByteView plaintext, Algorithm algorithm) const {
  return symmetric::encrypt_with_bound_key(key_, label, context, plaintext, algorithm);
}

Bytes SecretKey::DecryptWithBoundKey(std::string_view label, const Hash32& context,
                                     ByteView ciphertext, Algorithm algorithm) const {
  return symmetric::decrypt_with_bound_key(key_, label, context, ciphertext, algorithm);
}

}  // namespace orvane
