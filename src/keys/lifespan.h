#pragma once

#include <string>

#include "core/clock.h"

namespace client {
class Lifespan;
}
namespace orvaned::v1 {
class Lifespan;
}

namespace orvane {

// The half-open interval [start, end) of wall-clock time in which a key or a binding is valid.
struct Lifespan {
  Lifespan(UtcTime start, UtcTime end) : start(start), end(end) {}
  explicit Lifespan(const client::Lifespan& message);
  explicit Lifespan(const orvaned::v1::Lifespan& message);

  bool Covers(UtcTime time) const { return start <= time && time < end; }
  bool CoversNow(const IClock* clock) const;
  // Looks at the end only: a lifespan that has not begun has not expired.
  bool Expired(const IClock* clock) const;

  std::string printf() const;

  UtcTime start;
  UtcTime end;
};

}  // namespace orvane
