/*
 * Formats durations by climbing a table of units from the one given, and times as local text by
 * way of strftime. FormatCount calls itself on the quotient until the count is too small for the
 * next unit or would leave a remainder that may not be split off. A time that localtime_r refuses
 * comes out as an empty text.
 */
#include "core/time_format.h"

#include <array>
#include <string_view>

#include "core/str_cat.h"

namespace orvane {
namespace {

struct Unit {
  std::string_view name;
  // How many of it make the next unit; 0 for the largest.
  int64_t per_next;
};

// In the order of TimeUnit.
constexpr std::array<Unit, 6> kUnits = {
    {{"ns", 1000}, {"us", 1000}, {"ms", 1000}, {"s", 60}, {"min", 60}, {"h", 0}}};

std::string FormatCount(int64_t count, size_t unit_index, bool split) {
  const auto [name, per_next] = kUnits[unit_index];
  // The zero in the last row ends the recursion before unit_index + 1 leaves the table. A negative
  // count is not converted: -60 s stays as it is.
  if (per_next != 0 && count >= per_next) {
    const int64_t remainder = count % per_next;
    if (remainder == 0) return FormatCount(count / per_next, unit_index + 1, split);
    if (split) {
      // 3723 s leaves 3 s and goes on with 62 min, which becomes 1 h 2 min. Without split, 90 s
      // keeps its unit.
      return StrCat(FormatCount(count / per_next, unit_index + 1, split), " ", remainder, " ",
                    name);
    }
  }
  return StrCat(count, " ", name);
}

std::string FormatLocalTime(UtcTime time, const char* pattern) {
  const std::unique_ptr<std::tm> local = ovlocalTime(ToUnixSeconds(time));
  if (!local) return "";
  std::array<char, 80> buffer;
  return std::string(buffer.data(),
                     std::strftime(buffer.data(), buffer.size(), pattern, local.get()));
}

}  // namespace

namespace detail {

std::string formatDuration(int64_t count, TimeUnit unit, bool split) {
  return FormatCount(count, static_cast<size_t>(unit), split);
}

std::string formatSystemTimePoint(UtcTime time) {
  return FormatLocalTime(time, "%y-%m-%d %H:%M:%S");
}

std::string formatSystemTimePointMs(UtcTime time) {
  const std::string whole_seconds = FormatLocalTime(time, "%H:%M:%S");
  if (whole_seconds.empty()) return "";
  // Cut, not rounded: 42'999'999 ns into the second gives 42, which is padded to 042 below.
  std::string millis = std::to_string(ToUnixNanos(time) / 1'000'000 % 1000);
  if (millis.size() < 3) millis.insert(0, 3 - millis.size(), '0');
  return whole_seconds + "." + millis;
}

}  // namespace detail

std::string currentTimeForLogs() { return fmtTimeMs(std::chrono::system_clock::now()); }

std::unique_ptr<std::tm> ovlocalTime(std::time_t seconds) {
  auto local = std::make_unique<std::tm>();
  // localtime_r fills the tm it is given, whereas localtime shares one among all threads.
  if (localtime_r(&seconds, local.get()) == nullptr) return nullptr;
  return local;
}

}  // namespace orvane
