// Base64. Decoding is strict: white space, the other alphabet's characters, misplaced padding and
// unused bits that are not zero all throw Base64DecodeException.

#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace orvane::base64 {

// The URL-safe alphabet, without padding.
std::string encode_url(ByteView bytes);
std::string decode_url_strict(std::string_view text, bool allow_padding = true);

// The standard alphabet. Padding is always written, and optional when reading.
std::string encode_standard(ByteView bytes);
std::string decode_standard_strict(std::string_view text);

}  // namespace orvane::base64
