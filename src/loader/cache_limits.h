// How much the loaders keep in memory.

#pragma once

#include <chrono>
#include <cstddef>

#include "core/clock.h"

namespace orvane {

inline constexpr size_t kLoaderCacheCapacity = 256;
inline constexpr std::chrono::seconds kLoaderCacheMaxIdle{300};
// How far the time of a user's last check that the database holds may fall behind the one in
// memory. A check that brings nothing changes only that time in the user's record, which is written
// whole; so it is written again only once it is this far behind.
inline constexpr std::chrono::seconds kStoredCheckMaxLag = kLoaderCacheMaxIdle;

// The time by which a cache orders its entries.
inline std::chrono::nanoseconds CacheTime(const IClock& clock) {
  return clock.MonotonicTime().time_since_epoch();
}

}  // namespace orvane
