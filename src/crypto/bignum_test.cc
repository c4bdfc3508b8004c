/*
 * Follows the number 258 through both encodings and the checks on range, width and null.
 */
#include "crypto/bignum.h"

#include <gsl/narrow>

#include "testing/support/crypto_testing.h"

namespace orvane::wexabox::util {
namespace {

using test::CryptoCode;

TEST(Bignum, ConvertsWithinItsBounds) {
  // The leading zero is lost on conversion: 0, 1, 2 becomes 1 * 256 + 2 = 258.
  const BignumPtr number = bn_duplicate(string_to_bn(Bytes{0, 1, 2}));
  EXPECT_EQ(bn_to_bytes(number), (Bytes{1, 2}));
  EXPECT_EQ(bn_to_bytes(number, 4), (Bytes{0, 0, 1, 2}));
  EXPECT_THROW(bn_to_bytes(number, 1), gsl::narrowing_error);
  EXPECT_EQ(CryptoCode([&] { string_to_bn(Bytes{1, 1}, number); }), 0);
  // 258 equals the bound and is refused, while 257 passes.
  EXPECT_EQ(CryptoCode([&] { string_to_bn(Bytes{1, 2}, number); }), BIGNUM_OUT_OF_RANGE);
  EXPECT_EQ(CryptoCode([] { bn_to_bytes(make_bn()); }), BIGNUM_ENCODING_FAILED);
  EXPECT_EQ(CryptoCode([] { bn_to_bytes(nullptr); }), INVALID_ARGUMENT);
}

}  // namespace
}  // namespace orvane::wexabox::util
