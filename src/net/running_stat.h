#pragma once

#include <algorithm>
#include <cstdint>

namespace orvane {

// Count, extremes, average and sum of a series of samples.
template <typename T>
struct RunningStat {
  uint64_t count = 0;
  T min = 0;
  T max = 0;
  T avg = 0;
  T total = 0;

  void Add(T sample) { Combine({1, sample, sample, sample, sample}); }

  void Combine(const RunningStat& other) {
    // The zeros of an empty series are not samples and must not become the minimum.
    if (other.count == 0) return;
    min = count == 0 ? other.min : std::min(min, other.min);
    max = std::max(max, other.max);
    total += other.total;
    count += other.count;
    avg = static_cast<T>(static_cast<uint64_t>(total) / count);
  }

  bool operator==(const RunningStat&) const = default;
};

}  // namespace orvane
