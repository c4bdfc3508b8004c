/*
 * Decodes hexadecimal text and hashes the resulting bytes with libsodium.
 */
#include "testing/support/reference_hash.h"

#include <sodium.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::test {

std::array<uint8_t, 32> ReferenceSha256(std::string_view hex) {
  // One byte per character is more than enough: "61 62" has five characters and decodes to size 2,
  // and only those two bytes are hashed.
  std::vector<uint8_t> bytes(hex.size());
  size_t size = 0;
  if (sodium_hex2bin(bytes.data(), bytes.size(), hex.data(), hex.size(), " ", &size, nullptr)) {
    throw std::invalid_argument("not hexadecimal: " + std::string(hex));
  }
  std::array<uint8_t, 32> digest;
  crypto_hash_sha256(digest.data(), bytes.data(), size);
  return digest;
}

}  // namespace orvane::test
