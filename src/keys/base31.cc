/*
 * Makes, repairs and spells vectors of base 31 digits. Generation draws the data digits and solves
 * for two check digits that bring both sums of Syndrome to 0; correction takes the same sums and
 * reads the place and size of one error from them. Encoding and decoding ignore the check digits,
 * so a caller has to correct after decoding.
 */
#include "keys/base31.h"

#include <array>

#include "core/exceptions.h"
#include "crypto/random.h"

namespace orvane {
namespace {

// Leaves out I, L, O, U and Z. The first three are still read, as 1 or 0, while U and Z are
// refused.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXY";
constexpr size_t kBase = kAlphabet.size();
constexpr size_t kCheckDigits = 2;
constexpr uint8_t kNotADigit = 255;

constexpr std::array<uint8_t, 256> kDigitValues = [] {
  std::array<uint8_t, 256> values{};
  values.fill(kNotADigit);
  for (uint8_t value = 0; value < kBase; ++value) {
    const char digit = kAlphabet[value];
    values[digit] = value;
    if (digit >= 'A') values[digit - 'A' + 'a'] = value;
  }
  for (const char one : {'I', 'i', 'L', 'l'}) values[one] = 1;
  for (const char zero : {'O', 'o'}) values[zero] = 0;
  return values;
}();

ClientException Base31Error(const std::string& message) {
  return ClientException(ErrorCode::kGeneric, message, ExtCode::kInvalidArgument);
}

// Positions must differ modulo 31, or the position of an error could not be told.
bool IsCodeLength(size_t length) { return length >= kCheckDigits && length <= kBase; }

uint8_t Negate(size_t value) { return static_cast<uint8_t>((kBase - value % kBase) % kBase); }

// Both are zero for a codeword. An error of e at position p makes them e and p * e.
struct Syndrome {
  explicit Syndrome(ByteView values) {
    for (size_t i = 0; i < values.size(); ++i) {
      sum = (sum + values[i]) % kBase;
      weighted_sum = (weighted_sum + i * values[i]) % kBase;
    }
  }

  size_t sum = 0;
  size_t weighted_sum = 0;
};

// Draws again rather than reduce, which would favour some digits.
uint8_t RandomDigit() {
  uint8_t digit;
  do {
    wexabox::random::random_bytes(&digit, 1);
    // Five bits give 0 to 31, so 31 is the one value drawn again.
    digit &= 0x1f;
  } while (digit >= kBase);
  return digit;
}

}  // namespace

SecretBytes GenerateRandomB31WithECC(size_t length) {
  if (!IsCodeLength(length)) {
    throw Base31Error("GenerateRandomB31WithECC: Invalid size for single ecc");
  }
  SecretBytes values(length);
  for (size_t i = kCheckDigits; i < length; ++i) values[i] = RandomDigit();
  // Position 0 has no weight, so setting it last leaves the weighted sum at zero.
  const Syndrome data(values);
  // Both sums count the check digits as 0 here. Data digits 5 and 8 weigh 2 * 5 + 3 * 8 = 34, or
  // 3, so digit 1 becomes 28; then 13 + 28 = 41, or 10, makes digit 0 21.
  values[1] = Negate(data.weighted_sum);
  values[0] = Negate(data.sum + values[1]);
  return values;
}

void CorrectB31WithECC(MutableByteView values) {
  if (!IsCodeLength(values.size())) throw Base31Error("CorrectB31WithECC: Bad ecc length");
  const Syndrome syndrome(values);
  if (syndrome.sum == 0 && syndrome.weighted_sum == 0) return;

  for (size_t position = 0; position < values.size(); ++position) {
    // If 21, 28, 5, 8 is read with 9 for the 5, the sums are 4 and 8: position 2 fits, as 2 * 4 =
    // 8, and 9 + 27 = 36 gives back 5. A plain sum of 0 fits no position here.
    if (position * syndrome.sum % kBase == syndrome.weighted_sum) {
      values[position] = (values[position] + Negate(syndrome.sum)) % kBase;
      return;
    }
  }
  throw Base31Error("CorrectB31WithECC: Not error-correctable");
}

std::string EncodeB31String(ByteView values) {
  std::string text;
  text.reserve(values.size());
  for (const uint8_t value : values) {
    if (value >= kBase) {
      throw Base31Error("EncodeB31String: Could not encode base31 value: " + std::to_string(value));
    }
    text += kAlphabet[value];
  }
  return text;
}

SecretBytes DecodeB31String(std::string_view text) {
  SecretBytes values;
  for (const uint8_t character : ByteView(text)) {
    // Skips the space character alone; a tab or line break is refused.
    if (character == ' ') continue;
    if (kDigitValues[character] == kNotADigit) {
      throw Base31Error("DecodeB31String: Could not decode base31 char: " +
                        std::to_string(character));
    }
    values.append({&kDigitValues[character], 1});
  }
  return values;
}

}  // namespace orvane
