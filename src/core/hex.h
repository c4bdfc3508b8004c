#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace orvane {

// Two lower-case digits for each byte.
std::string hexEncode(ByteView bytes);

// Take digits of either case. Throw std::runtime_error for an odd length or any other character.
Bytes hexDecode(std::string_view text);
std::string hexDecodeToString(std::string_view text);

}  // namespace orvane
