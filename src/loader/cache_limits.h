// How much the loaders keep in memory.

#pragma once

#include <chrono>
#include <cstddef>

#include "core/clock.h"

namespace orvane {

inline constexpr size_t kLoaderCacheCapacity = 256;
inline constexpr std::chrono::seconds kLoaderCacheMaxIdle{300};

// The time by which a cache orders its entries.
inline std::chrono::nanoseconds CacheTime(const IClock& clock) {
  return clock.MonotonicTime().time_since_epoch();
}

}  // namespace orvane
