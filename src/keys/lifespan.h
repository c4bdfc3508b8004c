#pragma once

#include <chrono>
#include <string>

namespace client {
class Lifespan;
}
namespace orvaned::v1 {
class Lifespan;
}

namespace orvane {

class IClock;

// The half-open interval [start, end) of wall-clock time in which a key or a binding is valid.
struct Lifespan {
  using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

  Lifespan(TimePoint start, TimePoint end) : start(start), end(end) {}
  explicit Lifespan(const client::Lifespan& message);
  explicit Lifespan(const orvaned::v1::Lifespan& message);

  bool Covers(TimePoint time) const { return start <= time && time < end; }
  bool CoversNow(const IClock* clock) const;
  // Looks at the end only: a lifespan that has not begun has not expired.
  bool Expired(const IClock* clock) const;

  std::string printf() const;

  TimePoint start;
  TimePoint end;
};

}  // namespace orvane
