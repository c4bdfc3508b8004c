/*
 * Exercises signing keys end to end: a signature must verify through each way of building the
 * public key, malformed hex must be refused, and the security code must match one computed
 * separately. The lifespan test moves a fake clock around the limits to tell the check against the
 * present from the check against a given time.
 */
#include "keys/signing_key.h"

#include "core/text.h"
#include "crypto/digits.h"
#include "proto/orvaned/v1/common.pb.h"
#include "testing/keys/crypto_errors.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/fake_clock.h"
#include "testing/support/reference_hash.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::ThrowsCryptoError;
using test::ThrowsError;
using wexabox::WexaboxError;

constexpr Hash32 kHash = {1, 2, 3};

TEST(SigningKey, VerifiesFromEveryFormOfThePublicKey) {
  const auto pair = SigningKeyPair::KeyGen();
  const auto signature = pair.Sign("label", kHash);
  orvaned::v1::KID kid;
  kid.set_kid(pair.PublicKey().to_string());

  // The last key is upper-case hex followed by "zz". It shows that case does not matter and that
  // text after the first 68 digits is not read.
  for (const SigningKeyVerifyingOnly& key :
       {SigningKeyVerifyingOnly(kid),
        SigningKeyVerifyingOnly(EdDSAPublicKeyHex{pair.PublicKeyHex()}),
        SigningKeyVerifyingOnly(EdDSAPublicKeyHex{ascii::to_upper(pair.PublicKeyHex()) + "zz"})}) {
    EXPECT_NO_THROW(key.Verify("label", kHash, signature));
    EXPECT_THAT([&] { key.Verify("other label", kHash, signature); },
                ThrowsCryptoError(WexaboxError::VERIFICATION_FAILED));
  }
}

TEST(SigningKey, RefusesHexThatIsNotAWholeSigningKey) {
  const std::string hex = SigningKeyPair::KeyGen().PublicKeyHex();
  // 66 digits leave one byte missing. Adding "a" gives 67 digits, while "ag" and "-1" reach 68
  // characters but end in something that is not a pair of hex digits; a lenient number parser
  // might accept "-1".
  const std::string start = hex.substr(0, 66);
  for (const std::string& bad : {std::string(), start + "a", start + "ag", start + "-1"}) {
    EXPECT_THROW(EdDSAPublicKeyFromHex(bad), std::invalid_argument) << bad;
  }
  // Replacing the first four digits keeps the length and the hex valid, so the refusal comes from
  // the key type and is a CryptoException, not std::invalid_argument.
  EXPECT_THAT([&] { EdDSAPublicKeyFromHex("0103" + hex.substr(4)); },
              ThrowsCryptoError(WexaboxError::BAD_KEY_TYPE));
}

TEST(SigningKey, SecurityCodeCoversTheSerializedKey) {
  const auto pair = SigningKeyPair::KeyGen();
  // The expected value uses a separate SHA-256 and a spelled-out label, so a change to the hashed
  // bytes or to the label constant is caught.
  EXPECT_EQ(pair.PublicKeySecurityCode(),
            wexabox::digits::hash_to_digits(test::ReferenceSha256(pair.PublicKeyHex()),
                                            "Orvane-1-ClientOnly-MAC-SecurityCode"));
}

TEST(SigningKey, IsValidFromTheStartOfItsLifespanUntilJustBeforeTheEnd) {
  orvaned::v1::Lifespan message;
  message.mutable_start()->set_time(1000);
  message.mutable_end()->set_time(2000);
  const Lifespan lifespan(message);
  test::FakeClock clock;
  const auto pair = SigningKeyPair::KeyGen();
  const auto signature = pair.Sign("label", kHash);
  const SigningKeyVerifyingOnlyWithLifespan key(pair.PublicKey(), lifespan, &clock);

  // The range is half-open, [1000, 2000): 1000 and 1999 pass, 999 and 2000 do not.
  for (const auto& [nanos, valid] :
       {std::pair{999, false}, {1000, true}, {1999, true}, {2000, false}}) {
    SCOPED_TRACE(nanos);
    const UtcTime time = FromUnixNanos(nanos);
    const auto verify_then = [&] { key.Verify("label", kHash, signature, time); };
    const auto verify_now = [&] {
      // Calling through the base reference shows that virtual dispatch still applies the lifespan
      // check.
      static_cast<const SigningKeyVerifyingOnly&>(key).Verify("label", kHash, signature);
    };
    clock.SetUtc(time);
    // At 999 the key is not valid yet, but it is not expired either; only 2000 counts as expired.
    EXPECT_EQ(lifespan.Expired(&clock), nanos == 2000);
    if (valid) {
      EXPECT_NO_THROW(verify_now());
      EXPECT_THAT([&] { key.Verify("label", Hash32{}, signature); },
                  ThrowsCryptoError(WexaboxError::VERIFICATION_FAILED));
      // An hour is far beyond a lifespan of 1000 ns, so success here shows that the given time is
      // used and not the clock.
      clock.Advance(1h);
      EXPECT_NO_THROW(verify_then());
    } else {
      EXPECT_THAT(verify_now, ThrowsError(ErrorCode::kKeyNotValidAtTime, "at this time point"));
      // The reverse case: the clock now stands at a valid moment, so the refusal can only come
      // from the time passed in.
      clock.SetUtc(lifespan.start);
      EXPECT_THAT(verify_then, ThrowsError(ErrorCode::kKeyNotValidAtTime, "the given time point"));
    }
  }
}

}  // namespace
}  // namespace orvane
