/*
 * Turns bytes into Base64 text and back, for two alphabets that differ in their last two digits.
 * The public functions only choose an alphabet and a padding rule for Encode and Decode. Decode
 * reads digits up to the first character outside the alphabet; CheckPadding then judges the rest
 * of the text, and CheckUnusedBits the bits that filled no byte. The alphabets are constants built
 * at compile time.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

#include "core/exceptions.h"

namespace orvane::base64 {
namespace {

constexpr char kPadding = '=';

class Alphabet {
 public:
  static constexpr int8_t kNotADigit = -1;

  constexpr explicit Alphabet(const char* digits) : digits_(digits) {
    values_.fill(kNotADigit);
    for (int8_t value = 0; value < 64; ++value)
      values_[static_cast<uint8_t>(digits[value])] = value;
  }

  // The digit of the lowest six bits.
  char Digit(uint32_t bits) const { return digits_[bits & 63]; }
  // Through uint8_t, because a plain char may be signed and a byte from 0x80 up would index below
  // the table.
  int Value(char digit) const { return values_[static_cast<uint8_t>(digit)]; }

 private:
  const char* digits_;
  std::array<int8_t, 256> values_{};
};

constexpr Alphabet kStandard("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
constexpr Alphabet kUrlSafe("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");

std::string Encode(ByteView bytes, const Alphabet& alphabet, bool pad) {
  // 4/3 of the size, rounded up: 1 byte needs 2 digits, 2 need 3, 3 need 4. With padding the text
  // is rounded up to a multiple of 4, and what the loops leave unwritten stays '='.
  const size_t digits = (4 * bytes.size() + 2) / 3;
  std::string text(pad ? (digits + 3) / 4 * 4 : digits, kPadding);
  char* out = text.data();
  const uint8_t* in = bytes.data();
  size_t left = bytes.size();
  for (; left >= 3; left -= 3, in += 3) {
    const uint32_t group = in[0] << 16 | in[1] << 8 | in[2];
    for (int shift = 18; shift >= 0; shift -= 6) *out++ = alphabet.Digit(group >> shift);
  }
  // The missing bytes count as zero bits: one byte left gives two digits, two give three.
  if (left > 0) {
    const uint32_t group = in[0] << 16 | (left > 1 ? in[1] << 8 : 0);
    for (size_t i = 0; i <= left; ++i) *out++ = alphabet.Digit(group >> (18 - 6 * i));
  }
  return text;
}

// `rest` is what follows the last digit.
void CheckPadding(std::string_view rest, size_t text_size, bool allow_padding) {
  if (rest.empty()) return;
  if (!allow_padding) throw Base64DecodeException("unexpected padding found");
  if (rest.size() > 2) throw Base64DecodeException("excessive padding after encoding characters");
  // The size includes the padding: "YQ=" has 3 characters and fails, "YQ==" has 4 and passes.
  if (text_size % 4 != 0) {
    throw Base64DecodeException("if padding is present, must be to exactly length mod 4");
  }
  if (const size_t other = rest.find_first_not_of(kPadding); other != std::string_view::npos) {
    throw Base64DecodeException(StrCat("forbidden padding character after encoding characters: ",
                                       static_cast<uint8_t>(rest[other])));
  }
}

void CheckUnusedBits(uint32_t bits, int count) {
  if ((bits & ((1u << count) - 1)) != 0) {
    throw Base64DecodeException(
        "nonzero bits in final encoding characters not decoded to any byte");
  }
  // Six bits left mean a lone last digit. "A" has the value 0, so it passes the check above and is
  // refused here.
  if (count == 6) {
    throw Base64DecodeException("extra final encoding character not decoded to any byte");
  }
}

std::string Decode(std::string_view text, const Alphabet& alphabet, bool allow_padding) {
  // Six bits a character bound the size from above; padding makes it too large, so the end cuts it
  // to what was written.
  std::string bytes(text.size() * 3 / 4, '\0');
  char* out = bytes.data();
  const char* in = text.data();
  const char* const end = in + text.size();
  uint32_t bits = 0;
  int bit_count = 0;
  for (; in != end; ++in) {
    const int value = alphabet.Value(*in);
    if (value == Alphabet::kNotADigit) break;
    // Old bits may fall off the top: only the lowest `bit_count` are still wanted, and between
    // digits that is 0, 2, 4 or 6.
    bits = bits << 6 | value;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      *out++ = static_cast<char>(bits >> bit_count);
    }
  }
  // Padding goes first, so that a foreign character is reported as such and not as leftover bits.
  CheckPadding(std::string_view(in, end), text.size(), allow_padding);
  CheckUnusedBits(bits, bit_count);
  bytes.resize(out - bytes.data());
  return bytes;
}

}  // namespace

std::string encode_url(ByteView bytes) { return Encode(bytes, kUrlSafe, /*pad=*/false); }

std::string decode_url_strict(std::string_view text, bool allow_padding) {
  return Decode(text, kUrlSafe, allow_padding);
}

std::string encode_standard(ByteView bytes) { return Encode(bytes, kStandard, /*pad=*/true); }

std::string decode_standard_strict(std::string_view text) {
  return Decode(text, kStandard, /*allow_padding=*/true);
}

}  // namespace orvane::base64
