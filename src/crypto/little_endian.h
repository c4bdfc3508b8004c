#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>

#include "platform/bytes.h"

namespace orvane {

// `value` as sizeof(T) bytes, least significant first.
template <std::unsigned_integral T>
constexpr std::array<uint8_t, sizeof(T)> ToLittleEndian(T value) {
  auto bytes = ToBigEndian(value);
  std::ranges::reverse(bytes);
  return bytes;
}

// Reads the first sizeof(T) bytes, which must be there, least significant first.
template <std::unsigned_integral T>
constexpr T FromLittleEndian(ByteView bytes) {
  std::array<uint8_t, sizeof(T)> reversed;
  std::ranges::reverse_copy(bytes.first(sizeof(T)), reversed.begin());
  return FromBigEndian<T>(reversed);
}

}  // namespace orvane
