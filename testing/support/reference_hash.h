#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orvane::test {

// SHA-256 of the bytes that `hex` spells, by another implementation than the library's. Spaces
// between bytes are ignored; any other stray character throws.
std::array<uint8_t, 32> ReferenceSha256(std::string_view hex);

}  // namespace orvane::test
