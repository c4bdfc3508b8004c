#include "crypto/digits.h"

#include "crypto/little_endian.h"
#include "crypto/sha256.h"

namespace orvane::wexabox::digits {

// Each little-endian 64-bit word of the digest gives its last ten decimal digits.
std::string hash_to_digits(const Hash32& hash, std::string_view label) {
  constexpr size_t kDigitsPerWord = 10;
  const Hash32 digest = sha256::sha256(sha256::label_hash(label, hash));
  std::string digits;
  for (size_t offset = 0; offset < digest.size(); offset += sizeof(uint64_t)) {
    const auto word = FromLittleEndian<uint64_t>(ByteView(digest).subspan(offset));
    const std::string decimal = std::string(kDigitsPerWord, '0') + std::to_string(word);
    digits += decimal.substr(decimal.size() - kDigitsPerWord);
  }
  return digits;
}

}  // namespace orvane::wexabox::digits
