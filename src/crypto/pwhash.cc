/*
 * Runs libsodium's argon2id with fixed costs to turn a password and a salt into 32 bytes, which
 * the second function wraps as a SecretKey.
 */
#include "crypto/pwhash.h"

#include "crypto/crypto_exception.h"
#include "platform/libsodium.h"

namespace orvane::wexabox::pwhash {

Secret32 argon2id(ByteView password, const Salt& salt) {
  static_assert(sizeof(Salt) == crypto_pwhash_SALTBYTES);
  constexpr unsigned kPasses = 2;
  constexpr size_t kMemory = 64 << 20;
  // An empty view may hold a null pointer, so libsodium gets a valid pointer with length zero.
  const char* text = password.empty() ? "" : ToStringView(password).data();
  Secret32 key;
  require(SodiumReady() && crypto_pwhash(key.data(), key.size(), text, password.size(), salt.data(),
                                         kPasses, kMemory, crypto_pwhash_ALG_ARGON2ID13) == 0,
          "argon2id", PASSWORD_HASH_FAILED);
  return key;
}

encryption::symmetric::SecretKey derive_key_with_pwhash(ByteView password, const Salt& salt) {
  return encryption::symmetric::SecretKey(argon2id(password, salt));
}

}  // namespace orvane::wexabox::pwhash
