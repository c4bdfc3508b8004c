/*
 * Turns hex digits into bytes, two at a time from the front of the view.
 */
#include "keys/public_key_hex.h"

#include <charconv>
#include <stdexcept>

namespace orvane {

std::array<uint8_t, 34> DecodePublicKeyHex(std::string_view hex) {
  std::array<uint8_t, 34> bytes;
  if (hex.size() < 2 * bytes.size()) throw std::invalid_argument("public key hex is too short");
  for (uint8_t& byte : bytes) {
    // from_chars stops at the first character that is no digit, so "4g" leaves its pointer one
    // short of `end`.
    const char* end = hex.data() + 2;
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): bounded by `end`, checked above
    if (std::from_chars(hex.data(), end, byte, 16).ptr != end) {
      throw std::invalid_argument("public key hex has a character that is no hex digit");
    }
    hex.remove_prefix(2);
  }
  return bytes;
}

}  // namespace orvane
