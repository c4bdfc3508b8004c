// Codes that people write down: digits of base 31, in an alphabet without look-alikes, behind two
// check digits that correct one wrong digit.
//
// A vector v of 2 to 31 digit values is a codeword when the sums of v[i] and of i * v[i] are both
// 0 modulo 31. Every failure is a ClientException.

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace orvane {

// A uniformly random codeword of `length` digits, the first two of which are check digits.
SecretBytes GenerateRandomB31WithECC(size_t length);

// Repairs one wrong digit. More of them are refused or turned into some other codeword.
void CorrectB31WithECC(MutableByteView values);

std::string EncodeB31String(ByteView values);
// Skips spaces, ignores case, and reads I and L as 1 and O as 0.
SecretBytes DecodeB31String(std::string_view text);

}  // namespace orvane
