#include "orvane/service.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

TEST(HostHelpersTest, DecodingGivesBytesOrAnErrorAndNeverThrows) {
  const std::string bytes("\x00\xfb", 2);
  EXPECT_EQ(DecodeFromHex(EncodeToHex(bytes)).GetResult(), bytes);
  EXPECT_EQ(EncodeToBase64URL(bytes), "APs");
  EXPECT_EQ(DecodeFromBase64URL("APs=").GetResult(), bytes);

  EXPECT_THAT(DecodeFromHex("abc"),
              FailsWith(ErrorCode::kGeneric, "error during DecodeFromHex: attempt to decode odd"));
  EXPECT_TRUE(DecodeFromBase64URL("A+s").IsError());
  EXPECT_THAT(UserHasDeviceKey(UserID("alice"), nullptr, nullptr),
              FailsWith(ErrorCode::kGeneric, "UserHasDeviceKey not implemented"));
}

}  // namespace
}  // namespace orvane::test
