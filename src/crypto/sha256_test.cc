/*
 * Compares the one-shot hash, the HMAC and the digits derived from a hash with known answers, then
 * checks that the incremental hasher agrees with the one-shot form. The last test makes OpenSSL
 * fail and expects exceptions in place of digests.
 */
#include "crypto/sha256.h"

#include <openssl/evp.h>

#include "crypto/digits.h"
#include "crypto/woof_hasher.h"
#include "testing/support/crypto_testing.h"

namespace orvane::wexabox::sha256 {
namespace {

using test::CryptoCode;
using test::Unhex;
using Sha256Test = test::FormatTest;

TEST_F(Sha256Test, KnownAnswers) {
  EXPECT_EQ(ToBytes(sha256("abc")),
            Unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(ToBytes(hmac_sha256("Jefe", "what do ya want for nothing?")),
            Unhex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  EXPECT_EQ(ToBytes(hmac_sha256({}, {})),
            Unhex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
  // A key longer than a block is hashed first.
  EXPECT_EQ(ToBytes(hmac_sha256(Bytes(131, 0xaa),
                                "Test Using Larger Than Block-Size Key - Hash Key First")),
            Unhex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"));
  EXPECT_EQ(digits::hash_to_digits(context_, label_), answers_["digits_of_context"].asString());
}

TEST_F(Sha256Test, TheHasherJoinsItsWritesAndEndsWithFinalize) {
  const auto hasher = SHA256Hasher::New();
  hasher->Write("a");
  hasher->Write(std::array<ByteView, 2>{"b", "c"});
  // Hashed most significant byte first, these are the letters d, e, f and g, which complete
  // "abcdefg".
  hasher->Write(uint32_t{0x64656667});
  EXPECT_EQ(hasher->Finalize(), sha256("abcdefg"));
  // Finalize ends the hasher, so a later write fails instead of starting a new message.
  EXPECT_EQ(CryptoCode([&] { hasher->Write("more"); }), HASH_FAILED);
}

// In a process of its own, in which OpenSSL finds no algorithm.
TEST(Sha256DeathTest, AFailedDigestThrowsAndGivesNoHash) {
  // This style runs the test binary afresh for the child, so the property set below cannot affect
  // other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto both_throw = [] {
    // No provider matches this property, so default algorithm fetches find nothing.
    EVP_set_default_properties(nullptr, "provider=absent");
    return CryptoCode([] { sha256("abc"); }) == HASH_FAILED &&
           CryptoCode([] { woof::WoofHasher().Finalize(); }) == HASH_FAILED;
  };
  EXPECT_EXIT(_exit(both_throw() ? 0 : 1), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane::wexabox::sha256
