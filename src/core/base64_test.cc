/*
 * Checks both alphabets in both directions on known texts, then that decoding refuses text an
 * encoder would not have written. The refusals go through the standard alphabet, whose padding is
 * optional, and a few more through the URL-safe one.
 */
#include "core/base64.h"

#include <gmock/gmock.h>

#include "testing/runtime/errors.h"

namespace orvane::base64 {
namespace {

TEST(Base64, KnownTexts) {
  const struct {
    std::string bytes, standard, url;
  } cases[] = {{"", "", ""},
               {"a", "YQ==", "YQ"},
               {"ab", "YWI=", "YWI"},
               {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
               {"\xFB\xEF\xFF\xFE", "++///g==", "--___g"}};
  for (const auto& c : cases) {
    EXPECT_EQ(encode_standard(c.bytes), c.standard);
    EXPECT_EQ(encode_url(c.bytes), c.url);
    EXPECT_EQ(decode_standard_strict(c.standard), c.bytes);
    EXPECT_EQ(decode_url_strict(c.url, false), c.bytes);
  }
  // Padding may be absent from standard text and present in URL-safe text if the caller allows it.
  EXPECT_EQ(decode_standard_strict("YQ"), "a");
  EXPECT_EQ(decode_url_strict("YQ==", true), "a");
}

TEST(Base64, RefusesAnythingButTheOneEncoding) {
  // R is 17, binary 010001, so "YR==" leaves the four bits 0001 over; J is 9, binary 001001, so
  // "YWJ=" leaves 01. Both would otherwise decode like "YQ==" and "YWI=".
  const std::pair<std::string, std::string> cases[] = {
      {"YQ=", "if padding is present, must be to exactly length mod 4"},
      {"Y===", "excessive padding after encoding characters"},
      {"YQ==YQ==", "excessive padding"},
      {"ab!c", "forbidden padding character after encoding characters: 33"},
      {"YQ=\xFF", "forbidden padding character after encoding characters: 255"},
      {"YWI-", "forbidden padding character"},
      {"YR==", "nonzero bits in final encoding characters not decoded to any byte"},
      {"YWJ=", "nonzero bits"},
      {"Y", "nonzero bits"},
      {"A", "extra final encoding character not decoded to any byte"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT([&] { decode_standard_strict(c.first); },
                test::ThrowsError(1, ExtCode{4}, "base 64 decode error: " + c.second));
  }
  EXPECT_THAT([] { decode_url_strict("YQ==", false); },
              test::ThrowsError(1, "unexpected padding found"));
  // '+' is a digit of the standard alphabet only.
  EXPECT_THROW(decode_url_strict("YWI+"), Base64DecodeException);
}

}  // namespace
}  // namespace orvane::base64
