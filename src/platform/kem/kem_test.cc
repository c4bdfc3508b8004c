/*
 * Tests both KEMs against stored answers, and ML-KEM also against Wycheproof cases and through the
 * input checks of the ovtls key classes. Compression is compared separately with exact integer
 * division over the whole int16_t range. The known-answer tests derive their inputs from fixed
 * names and indices, so each run repeats the same cases.
 */
#include "platform/kem/kem.h"

#include "platform/kem/polynomial.h"
#include "platform/ovtls/hash.h"
#include "platform/ovtls/kem_key_pair.h"
#include "testing/support/vectors.h"

namespace orvane::kem {
namespace {

using test::Unhex;

constexpr auto kSha256 = ovtls::HashAlgorithm::kSha256;
constexpr auto kMlKem768 = ovtls::KEMAlgorithm::kMlKem768;

Bytes Sha256(ByteView data) { return ToBytes(*ovtls::Hash(data, kSha256)); }

// Each case makes a key pair, encapsulates, and decapsulates both the honest and a damaged
// ciphertext. All outputs go into one running hash, which covers the 2000 cases; those listed in
// the file are also compared one by one, which shows the output that went wrong.
void CheckKnownAnswers(const char* file, auto generate, auto encapsulate, auto decapsulate) {
  const Json::Value answers = test::LoadTestData(file);
  ovtls::Hasher all(kSha256);
  for (unsigned i = 0; i < 2000; ++i) {
    const auto seed = [i](const std::string& name) {
      return Secret32(Sha256(name + std::to_string(i)));
    };
    const KeyPair pair = generate(seed("key "), seed("rejection "));
    const auto [ciphertext, secret] = encapsulate(pair.public_key, seed("message "));
    ASSERT_EQ(decapsulate(pair.secret_key, ciphertext), secret) << i;
    Ciphertext damaged = ciphertext;
    damaged[0] ^= 1;
    // Rejection is silent: a changed ciphertext yields another secret, not an error, and that
    // secret must match the stored answer too.
    const Secret32 rejected = decapsulate(pair.secret_key, damaged);
    ASSERT_TRUE(
        all.Write(Concat({pair.public_key, pair.secret_key, ciphertext, secret, rejected})));

    if (i >= answers["cases"].size()) continue;
    const Json::Value& expected = answers["cases"][i];
    ASSERT_EQ(Sha256(pair.public_key), Unhex(expected["public_key_sha256"]));
    ASSERT_EQ(Sha256(pair.secret_key), Unhex(expected["secret_key_sha256"]));
    ASSERT_EQ(Sha256(ciphertext), Unhex(expected["ciphertext_sha256"]));
    ASSERT_EQ(secret, Unhex(expected["shared_secret"]));
    ASSERT_EQ(rejected, Unhex(expected["rejected_secret"]));
  }
  EXPECT_EQ(ToBytes(*all.Finalize()), Unhex(answers["sha256_of_2000_cases"]));
}

TEST(Kem, Kyber768KnownAnswers) {
  using namespace kyber768;
  CheckKnownAnswers("kyber768.json", GenerateKeyPair, Encapsulate, Decapsulate);
}

TEST(Kem, MlKem768KnownAnswers) {
  using namespace mlkem768;
  CheckKnownAnswers("mlkem768.json", GenerateKeyPair, Encapsulate, Decapsulate);
}

TEST(Kem, MlKem768Wycheproof) {
  test::ForEachWycheproofCase("mlkem_768_test.json", [](auto&, const Json::Value& test) {
    const Bytes seeds = Unhex(test["seed"]);
    const size_t half = seeds.size() / 2;
    const auto generate = [&] {
      return mlkem768::GenerateKeyPair(Secret32(ByteView(seeds).first(half)),
                                       Secret32(ByteView(seeds).subspan(half)));
    };
    // Without an expected public key, the seed must be one whose halves do not fit a Secret32, so
    // that generation throws.
    if (test["ek"].asString().empty()) {
      EXPECT_THROW(generate(), std::length_error);
      return;
    }
    const KeyPair pair = generate();
    EXPECT_EQ(ToBytes(pair.public_key), Unhex(test["ek"]));
    const auto key = ovtls::KEMPrivateKey::CreateFromRaw(kMlKem768, pair.secret_key);
    const auto secret = key->Decapsulate(Unhex(test["c"]));
    ASSERT_EQ(secret.ok(), test["result"] == "valid");
    EXPECT_EQ(secret ? ToBytes(*secret) : Bytes(), Unhex(test["K"]));
  });
}

TEST(Kem, MlKem768ChecksItsInputs) {
  KeyPair pair = mlkem768::GenerateKeyPair({}, {});
  // The last coefficient is the high 12 bits of the two bytes before the matrix seed.
  const auto accepts_coefficient = [&](int value) {
    // The low four bits of byte 1150 belong to the coefficient before and are kept. For 3328 =
    // 0xd00 the upper four become 0 and byte 1151 becomes 0xd0; 3329 = 0xd01 changes only the
    // upper four, to 1.
    pair.public_key[1150] = static_cast<uint8_t>((pair.public_key[1150] & 0x0f) | value << 4);
    pair.public_key[1151] = static_cast<uint8_t>(value >> 4);
    return ovtls::KEMPublicKey::CreateFromRaw(kMlKem768, pair.public_key).ok();
  };
  EXPECT_TRUE(accepts_coefficient(kModulus - 1));
  EXPECT_FALSE(accepts_coefficient(kModulus));

  // The public key starts at byte 1152 of the secret key, so this damages the embedded copy, which
  // then no longer matches its stored hash.
  pair.secret_key[1200] ^= 1;
  EXPECT_FALSE(ovtls::KEMPrivateKey::CreateFromRaw(kMlKem768, pair.secret_key));
}

template <int kBits>
void CheckRoundingOfEveryValue() {
  Polynomial p;
  std::array<uint8_t, kEncodedSize<kBits>> encoded;
  for (int value = INT16_MIN; value <= INT16_MAX; ++value) {
    p.fill(static_cast<int16_t>(value));
    Encode<kBits>(p, encoded.data());
    // In C++ the remainder of a negative value is not positive, so q is added: -1 becomes 3328.
    const int x = (value % kModulus + kModulus) % kModulus;
    // Rounds to nearest by adding half the divisor. With one bit, 832 gives 6657 / 6658 = 0 and
    // 833 gives 6661 / 6658 = 1.
    const int rounded = kBits == 12 ? x : (2 * (x << kBits) + kModulus) / (2 * kModulus);
    // The first coefficient fills the lowest bits, at most 12, so two bytes hold it and the
    // remainder drops its neighbours. Rounding can reach 2^kBits, which wraps to 0.
    ASSERT_EQ((encoded[0] | encoded[1] << 8) % (1 << kBits), rounded % (1 << kBits)) << value;
  }
}

TEST(Kem, RoundingWithoutDivisionIsExact) {
  CheckRoundingOfEveryValue<1>();
  CheckRoundingOfEveryValue<4>();
  CheckRoundingOfEveryValue<10>();
  CheckRoundingOfEveryValue<12>();
}

}  // namespace
}  // namespace orvane::kem
