/*
 * Pins down the edge cases: empty pieces, empty input and text of nothing but white space.
 */
#include "platform/ovtls/str.h"

#include <gmock/gmock.h>

namespace ovtls::str {
namespace {

using testing::ElementsAre;

TEST(Str, EmptyPiecesAreKept) {
  EXPECT_THAT(split(".a..b.", '.'), ElementsAre("", "a", "", "b", ""));
  EXPECT_THAT(split("", '.'), ElementsAre(""));
  EXPECT_EQ(join({"", "a", ""}, ", "), ", a, ");
  EXPECT_EQ(join({}, ","), "");
}

TEST(Str, TrimRemovesAsciiWhiteSpaceAtTheEnds) {
  // The byte 0xa0 is not ASCII, so it stays.
  EXPECT_EQ(trim("\t\r\n a b\xa0\v\f"), "a b\xa0");
  EXPECT_EQ(trim("  "), "");
}

}  // namespace
}  // namespace ovtls::str
