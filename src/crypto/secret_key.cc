/*
 * Builds secret keys from outside bytes, from the random source or by hashing an earlier key.
 */
#include "crypto/secret_key.h"

#include "crypto/crypto_exception.h"
#include "crypto/random.h"
#include "crypto/sha256.h"

namespace orvane::wexabox::encryption::symmetric {
namespace {

// The length is checked before the copy into a fixed 32-byte secret; `name` tells the caller's
// entry point in the error.
SecretKey Parse(ByteView bytes, std::string_view name) {
  util::check_size(bytes.size(), SecretKey::kSize, name, util::ThrowIf::NOT_EQUAL);
  return SecretKey(Secret32(bytes));
}

}  // namespace

SecretKey SecretKey::from_raw_pointer(const uint8_t* data, size_t length) {
  return Parse({data, length}, "from_raw_pointer: length");
}

SecretKey SecretKey::from_vector(const Bytes& bytes) {
  return Parse(bytes, "from_vector: SecretKey k");
}

SecretKey SecretKey::from_string(ByteView bytes) {
  return Parse(bytes, "from_string: SecretKey k");
}

std::array<char, SecretKey::kSize> SecretKey::as_char_array() const {
  std::array<char, kSize> characters;
  std::ranges::copy(ToStringView(bytes()), characters.begin());
  return characters;
}

SecretKey generate_key() { return SecretKey(random::random_secret()); }

SecretKey ratchet_key_once(const SecretKey& key) {
  Hash32 next = sha256::sha256(key.bytes());
  // The returned key is built before this goes out of scope, so it takes the digest intact and the
  // local copy is wiped afterwards, also on an exception.
  const ScopedWipe wipe(next);
  return SecretKey(next);
}

}  // namespace orvane::wexabox::encryption::symmetric
