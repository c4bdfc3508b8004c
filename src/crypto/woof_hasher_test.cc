#include "crypto/woof_hasher.h"

#include "crypto/sha256.h"
#include "testing/support/vectors.h"

namespace woof {
namespace {

using orvane::test::Unhex;
using orvane::wexabox::sha256::sha256;

TEST(WoofHasher, IntegersTakeTheirShortestForm) {
  const std::pair<int64_t, const char*> cases[] = {
      {23, "17"},
      {24, "1818"},
      {255, "18ff"},
      {256, "190100"},
      {65536, "1a00010000"},
      {UINT32_MAX, "1affffffff"},
      {int64_t{1} << 32, "1b0000000100000000"},
      {-24, "37"},
      {-25, "3818"},
      {INT64_MIN, "3b7fffffffffffffff"},
  };
  for (const auto& [value, encoding] : cases) {
    WoofHasher hasher;
    hasher.WriteInt64(value);
    EXPECT_EQ(hasher.Finalize(), sha256(Unhex(encoding))) << value;
  }
}

TEST(WoofHasher, EachKindOfItemHasItsOwnHead) {
  WoofHasher hasher;
  hasher.WriteMapHeader(3);
  hasher.WriteStringField(1, "abc", 3);
  hasher.WriteBytesField(2, "abc", 3);
  hasher.WriteKey(24);
  hasher.WriteArrayHeader(2);
  hasher.WriteBool(false);
  hasher.WriteBool(true);
  EXPECT_EQ(hasher.Finalize(), sha256(Unhex("a301636162630243616263181882f4f5")));
}

}  // namespace
}  // namespace woof
