/*
 * Pins the exact wording of exception messages by comparing whole strings, for a code with its own
 * text, a code without one, and the modes of check_size.
 */
#include "crypto/crypto_exception.h"

#include "crypto/random.h"
#include "testing/support/crypto_testing.h"

namespace orvane::wexabox {
namespace {

using test::ThrownText;

TEST(CryptoException, NamesTheOperationAndTheCode) {
  EXPECT_STREQ(CryptoException("decrypt", DECRYPTION_FAILED).what(),
               "decrypt: Decryption failed. The message might be corrupted, or we might be using "
               "the wrong key.(6 WexaboxError::DECRYPTION_FAILED)");
  // Code 22 is RANDOM_BYTES_FAILED, which gets the fallback text with its number. A request for
  // zero bytes is refused, even with a null buffer.
  const std::string random_failed = "random_bytes: Unexpected crypto error code 22";
  EXPECT_EQ(ThrownText([] { random::random_bytes(0); }), random_failed);
  EXPECT_EQ(ThrownText([] { random::random_bytes(nullptr, 0); }), random_failed);
}

TEST(CryptoException, CheckSizeSaysWhatWasExpected) {
  using enum util::ThrowIf;
  const auto check = [](size_t size, util::ThrowIf mode) {
    return ThrownText([&] { util::check_size(size, 2, "k", mode); });
  };
  // Sizes that meet the bound throw nothing: 2 against 2 passes GREATER and LESS alike.
  EXPECT_EQ(check(2, GREATER) + check(1, GREATER) + check(2, LESS) + check(3, LESS), "");
  EXPECT_EQ(check(3, GREATER), "check_size: k size is 3, should be less than or equal to 2");
  EXPECT_EQ(check(1, LESS), "check_size: k size is 1, should be greater than or equal to 2");
  EXPECT_EQ(check(1, NOT_EQUAL), "check_size: k size is 1, should be equal to 2");
}

}  // namespace
}  // namespace orvane::wexabox
