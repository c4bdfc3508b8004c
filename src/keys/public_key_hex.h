#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orvane {

// The 34 bytes of a serialized public key, from its first 68 hex digits. Anything after them is
// ignored. Throws std::invalid_argument if they are not all there.
std::array<uint8_t, 34> DecodePublicKeyHex(std::string_view hex);

}  // namespace orvane
