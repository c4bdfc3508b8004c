// Conversions between the host's byte order and the network's, which is big-endian.

#pragma once

#include <bit>
#include <concepts>
#include <cstdint>

#include "platform/bytes.h"

namespace orvane {

namespace detail {

// Its own inverse.
template <std::unsigned_integral T>
constexpr T SwapUnlessBigEndian(T value) {
  return std::bit_cast<T>(ToBigEndian(value));
}

}  // namespace detail

constexpr uint16_t ovhtons(uint16_t value) { return detail::SwapUnlessBigEndian(value); }
constexpr uint16_t ovntohs(uint16_t value) { return detail::SwapUnlessBigEndian(value); }
constexpr uint32_t ovhtonl(uint32_t value) { return detail::SwapUnlessBigEndian(value); }
constexpr uint32_t ovntohl(uint32_t value) { return detail::SwapUnlessBigEndian(value); }
constexpr uint64_t hton64(uint64_t value) { return detail::SwapUnlessBigEndian(value); }

}  // namespace orvane
