/*
 * Converts bytes to hex text and back, with one decoding template behind both result types. A bad
 * character throws midway, so no partly decoded result gets out.
 */
#include "core/hex.h"

#include <stdexcept>

namespace orvane {
namespace {

int DigitValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  throw std::runtime_error(std::string("invalid hex char: ") + digit);
}

template <typename Container>
Container Decode(std::string_view text) {
  // Checked first because the loop reads digits in pairs; an even length keeps 2 * i + 1 inside
  // the text.
  if (text.size() % 2 != 0) throw std::runtime_error("attempt to decode odd-length hex string");
  Container bytes(text.size() / 2, 0);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = DigitValue(text[2 * i]);
    const int low = DigitValue(text[2 * i + 1]);
    // The first digit is the high half: "aF" gives 10 << 4 | 15, which is 175.
    bytes[i] = static_cast<typename Container::value_type>(high << 4 | low);
  }
  return bytes;
}

}  // namespace

std::string hexEncode(ByteView bytes) {
  constexpr const char* kDigits = "0123456789abcdef";
  std::string text(2 * bytes.size(), '\0');
  char* out = text.data();
  for (const uint8_t byte : bytes) {
    *out++ = kDigits[byte >> 4];
    *out++ = kDigits[byte & 15];
  }
  return text;
}

Bytes hexDecode(std::string_view text) { return Decode<Bytes>(text); }

std::string hexDecodeToString(std::string_view text) { return Decode<std::string>(text); }

}  // namespace orvane
