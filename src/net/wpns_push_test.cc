/*
 * Feeds JSON texts to the push parser and checks the fields, the log form and the errors. Most
 * texts are built by Parse, which supplies a valid category, name and id, so that a case shows
 * only what it adds.
 */
#include "net/wpns_push.h"

#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

WPNSPush Parse(const std::string& more) {
  // The object is left open for `more`, which is empty or starts with a comma.
  return WPNSPush().ParseJSON(R"({"category": 65536, "name": "topic", "id": "7")" + more + "}");
}

TEST(WPNSPushTest, ParsesAndKeepsThePayloadOutOfItsLogForm) {
  const WPNSPush push = Parse(R"(, "event": "secret", "encoding": "protobuf", "other": 1)");
  EXPECT_EQ(push.event, "secret");
  EXPECT_THAT(push.printf(),
              ::testing::StartsWith("<ID: 7, name: topic, has payload? true, time: "));
  EXPECT_EQ(Parse("").timestamp, UtcTime());
}

TEST(WPNSPushTest, TimestampsSaturate) {
  // The second case is the last whole millisecond that fits into 64-bit nanoseconds; one more
  // saturates.
  const std::pair<const char*, UtcTime> cases[] = {
      {"-1500", FromUnixNanos(-1'500'000'000)},
      {"9223372036854", FromUnixNanos(9'223'372'036'854'000'000)},
      {"9223372036855", UtcTime::max()},
      {"18446744073709551615", UtcTime::max()},
      {"-1e300", UtcTime::min()},
  };
  for (const auto& [millis, time] : cases) {
    EXPECT_EQ(Parse(std::string(", \"timestamp\": ") + millis).timestamp, time) << millis;
  }
}

TEST(WPNSPushTest, RefusesMalformedPushes) {
  // Complete texts, because Parse would put a valid category in front.
  const std::pair<const char*, const char*> whole[] = {
      {"{}", "category is missing"},
      {R"({"category": "65536"})", "category is not a numeric"},
      {R"({"category": 65537})", "unexpected category: 65537"},
      {R"({"category": -1})", "unexpected category"},
      {R"({"category": 65536, "name": "", "id": "7"})", "JSON error"},
  };
  for (const auto& [text, reason] : whole) {
    EXPECT_THAT([&] { WPNSPush().ParseJSON(text); }, ThrowsError(1, reason));
  }
  // A number in quotes is refused, not converted.
  EXPECT_THAT([] { Parse(R"(, "timestamp": "1")"); }, ThrowsError(1, ExtCode::kPushPayload));
  // The encoding is missing here, which is another exception than an encoding that is not
  // supported.
  EXPECT_THROW(Parse(R"(, "event": "")"), JSONGetValueException);
  EXPECT_THAT([] { Parse(R"(, "event": "", "encoding": "json")"); },
              ThrowsError(1, ExtCode::kPushPayload, "unsupported encoding: json"));
}

}  // namespace
}  // namespace orvane::test
