#include "keys/lifespan.h"

#include "core/time_format.h"
#include "proto/client/announcement.pb.h"
#include "proto/orvaned/v1/common.pb.h"

namespace orvane {

Lifespan::Lifespan(const client::Lifespan& message)
    : Lifespan(FromUnixNanos(message.start()), FromUnixNanos(message.end())) {}

Lifespan::Lifespan(const orvaned::v1::Lifespan& message)
    : Lifespan(FromUnixNanos(message.start().time()), FromUnixNanos(message.end().time())) {}

bool Lifespan::CoversNow(const IClock* clock) const { return Covers(clock->UTCnow()); }

bool Lifespan::Expired(const IClock* clock) const { return clock->UTCnow() >= end; }

std::string Lifespan::printf() const {
  return "[start: " + fmtTime(start) + " end: " + fmtTime(end) + "]";
}

}  // namespace orvane
