// Durations and times, for log lines and messages. Times are local, and empty if they cannot be
// represented.

#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <ratio>
#include <string>

#include "core/clock.h"

namespace orvane {

namespace detail {

enum class TimeUnit { kNanos, kMicros, kMillis, kSeconds, kMinutes, kHours };

template <typename Period>
constexpr TimeUnit UnitOf() {
  if (std::ratio_equal_v<Period, std::nano>) return TimeUnit::kNanos;
  if (std::ratio_equal_v<Period, std::micro>) return TimeUnit::kMicros;
  if (std::ratio_equal_v<Period, std::milli>) return TimeUnit::kMillis;
  if (std::ratio_equal_v<Period, std::ratio<1>>) return TimeUnit::kSeconds;
  if (std::ratio_equal_v<Period, std::ratio<60>>) return TimeUnit::kMinutes;
  static_assert(std::ratio_less_equal_v<Period, std::ratio<3600>>);
  return TimeUnit::kHours;
}

std::string formatDuration(int64_t count, TimeUnit unit, bool split);

// "24-03-07 14:05:09"
std::string formatSystemTimePoint(UtcTime time);
// "14:05:09.042"
std::string formatSystemTimePointMs(UtcTime time);

}  // namespace detail

// In the largest unit that divides the duration: "1 h", "90 s".
template <typename Period>
std::string fmtDuration(std::chrono::duration<int64_t, Period> duration) {
  return detail::formatDuration(duration.count(), detail::UnitOf<Period>(), false);
}

// In as many units as it takes: "1 min 30 s".
template <typename Period>
std::string fmtDurationSplit(std::chrono::duration<int64_t, Period> duration) {
  return detail::formatDuration(duration.count(), detail::UnitOf<Period>(), true);
}

inline std::string fmtTime(UtcTime time) { return detail::formatSystemTimePoint(time); }
inline std::string fmtTime(int64_t unix_nanos) { return fmtTime(FromUnixNanos(unix_nanos)); }
inline std::string fmtTimeMs(UtcTime time) { return detail::formatSystemTimePointMs(time); }
inline std::string fmtTimeMs(int64_t unix_nanos) { return fmtTimeMs(FromUnixNanos(unix_nanos)); }

std::string currentTimeForLogs();

// Null if the time cannot be represented.
std::unique_ptr<std::tm> ovlocalTime(std::time_t seconds);

}  // namespace orvane
