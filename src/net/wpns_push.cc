/*
 * Turns the JSON text of a push into its fields, and the fields into a line for the log. ParseJSON
 * resets the object and checks the category before anything else; name and id are required, while
 * timestamp and event are read only if present. The helpers throw on a value they cannot accept.
 */
#include "net/wpns_push.h"

#include <cstdint>
#include <limits>

#include "core/exceptions.h"
#include "core/json.h"
#include "core/time_format.h"

namespace orvane {
namespace {

constexpr uint64_t kKeyServerCategory = 65536;
constexpr int64_t kNanosPerMilli = 1'000'000;

void CheckCategory(const Json::Value& push) {
  if (!push.isMember("category")) OV_THROW_INTERNAL(kGeneric, kPushPayload, "category is missing");
  const Json::Value& category = push["category"];
  if (!category.isNumeric()) OV_THROW_INTERNAL(kGeneric, kPushPayload, "category is not a numeric");
  // The type test comes first: asUInt64 would throw an error of its own for -1 and would cut
  // 65536.5 down to 65536.
  if (!category.isUInt64() || category.asUInt64() != kKeyServerCategory) {
    OV_THROW_INTERNAL(kGeneric, kPushPayload, "unexpected category: ", category.asString());
  }
}

// Milliseconds since the epoch. A time that nanoseconds cannot express saturates.
UtcTime ParseTimestamp(const Json::Value& timestamp) {
  if (!timestamp.isNumeric()) {
    OV_THROW_INTERNAL(kGeneric, kPushPayload, "timestamp is not a numeric");
  }
  // Small enough for a double to hold exactly.
  // NOLINTNEXTLINE(bugprone-integer-division): whole milliseconds are meant
  constexpr double kLimit = std::numeric_limits<int64_t>::max() / kNanosPerMilli;
  const double millis = timestamp.asDouble();
  // 9223372036854 still converts and 9223372036855 saturates. Testing before the cast keeps both
  // the cast and the multiplication in range.
  if (millis > kLimit) return UtcTime::max();
  if (millis < -kLimit) return UtcTime::min();
  return FromUnixNanos(static_cast<int64_t>(millis) * kNanosPerMilli);
}

std::string ParseEvent(const Json::Value& push) {
  // Required as soon as there is an event, even an empty one.
  const std::string encoding = json::getStringFromObject(push, "encoding");
  if (encoding != "protobuf") {
    OV_THROW_INTERNAL(kGeneric, kPushPayload, "unsupported encoding: ", encoding);
  }
  return json::getStringFromObject(push, "event", json::GetStringFromObjectOpt::kAllowEmpty);
}

}  // namespace

WPNSPush& WPNSPush::ParseJSON(const std::string& text) {
  *this = {};
  const Json::Value push = json::parseStringAsObject(text);
  CheckCategory(push);
  name = json::getStringFromObject(push, "name");
  id = json::getStringFromObject(push, "id");
  // Without the member, the field keeps the value from the reset above.
  if (push.isMember("timestamp")) timestamp = ParseTimestamp(push["timestamp"]);
  if (push.isMember("event")) event = ParseEvent(push);
  return *this;
}

std::string WPNSPush::printf() const {
  return StrCat("<ID: ", id, ", name: ", name, ", has payload? ", !event.empty(),
                ", time: ", fmtTime(timestamp));
}

}  // namespace orvane
