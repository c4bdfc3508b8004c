/*
 * Runs plain and bound boxes through one shared set of checks, then takes the stored boxes apart
 * to pin their layout, and compares derived keys with stored answers. Sealing is randomized, so
 * stored boxes are tested by opening them, and new ones by a round trip.
 */
#include "crypto/symmetric.h"

#include "crypto/sha256.h"

#include "testing/support/crypto_testing.h"

namespace orvane::wexabox::encryption::symmetric {
namespace {

using test::CryptoCode;
using test::Unhex;

class SymmetricTest : public test::FormatTest {
 protected:
  // The two kinds of box differ here in their stored answer, in the bytes they add to a plaintext,
  // and in the error that a wrong context gives.
  void CheckBoxes(auto seal, auto open, const char* answer, size_t overhead, int wrong_context) {
    // Without this, a missing or empty list would let the loop pass having checked nothing.
    ASSERT_EQ(answers_["boxes"].size(), 2u);
    for (const Json::Value& known : answers_["boxes"]) {
      const Algorithm algorithm{known["algorithm"].asUInt()};
      SCOPED_TRACE(known["algorithm"].asString());
      EXPECT_EQ(open(key_, label_, context_, Unhex(known[answer]), algorithm), plaintext_);

      const Bytes box = seal(key_, label_, context_, plaintext_, algorithm);
      EXPECT_EQ(open(key_, label_, context_, box, algorithm), plaintext_);
      EXPECT_NE(box, seal(key_, label_, context_, plaintext_, algorithm));
      const Bytes empty = seal(key_, label_, context_, {}, algorithm);
      EXPECT_EQ(empty.size(), overhead);
      EXPECT_EQ(open(key_, label_, context_, empty, algorithm), Bytes());

      const auto code = [&](auto... inputs) {
        return CryptoCode([&] { open(inputs..., algorithm); });
      };
      EXPECT_EQ(code(peer_seed_, label_, context_, box), DECRYPTION_FAILED);
      EXPECT_EQ(code(key_, "other", context_, box), DECRYPTION_FAILED);
      EXPECT_EQ(code(key_, label_, Hash32{}, box), wrong_context);
      // Zeros of the minimum size pass the length check and fail authentication; one byte fewer
      // fails the length check.
      EXPECT_EQ(code(key_, label_, context_, Bytes(overhead)), DECRYPTION_FAILED);
      EXPECT_EQ(code(key_, label_, context_, Bytes(overhead - 1)), BUFFER_TOO_SMALL);
      // Flips one bit in each byte in turn. In a bound box this includes the commitment, which
      // gives DECRYPTION_FAILED and not MAC_MISMATCH because the cipher authenticates it first.
      for (size_t i = 0; i < box.size(); ++i) {
        Bytes damaged = box;
        damaged[i] ^= 1;
        EXPECT_EQ(code(key_, label_, context_, damaged), DECRYPTION_FAILED) << i;
      }
    }
    EXPECT_EQ(CryptoCode([&] { seal(key_, label_, context_, {}, Algorithm{2}); }),
              ENCRYPTION_FAILED);
  }
};

TEST_F(SymmetricTest, Boxes) { CheckBoxes(encrypt, decrypt, "box", 40, DECRYPTION_FAILED); }

TEST_F(SymmetricTest, BoundBoxes) {
  // 104 is the 32-byte opener, 40 bytes of nonce and tag, and the 32-byte commitment.
  CheckBoxes(encrypt_with_bound_key, decrypt_with_bound_key, "bound_box", 104, MAC_MISMATCH);
}

// A box begins with its nonce. A bound box carries it in its trailer, after the encrypted plaintext
// and binder, and ends with the binder's commitment to context and plaintext.
TEST_F(SymmetricTest, KnownBoxesAreMadeOfTheInputs) {
  const Bytes nonce = Input("nonce");
  const Bytes binder = Input("binder");
  // Computed here from its parts, apart from the code under test, so a change to the commitment's
  // formula shows up.
  const Hash32 commitment =
      sha256::hmac_sha256(binder, Concat({context_, sha256::sha256(plaintext_)}));
  for (const Json::Value& known : answers_["boxes"]) {
    SCOPED_TRACE(known["algorithm"].asString());
    const Bytes box = Unhex(known["box"]);
    EXPECT_EQ(ToBytes(ByteView(box).first(nonce.size())), nonce);

    const Bytes bound = Unhex(known["bound_box"]);
    // Must hold before the trailer is cut off below, as last(72) needs that many bytes.
    ASSERT_EQ(bound.size(), plaintext_.size() + 104);
    const ByteView trailer = ByteView(bound).last(72);
    EXPECT_EQ(ToBytes(trailer.first(nonce.size())), nonce);
    EXPECT_EQ(ToBytes(trailer.last(32)), ToBytes(commitment));
  }
}

TEST_F(SymmetricTest, Derivation) {
  EXPECT_EQ(derive_key(key_, label_, context_).bytes(), Answer("derive_static"));
  EXPECT_EQ(key_.ovkey().Derive(context_, label_)->Raw(), Answer("derive_member"));

  const signing::KeyPair pair = signing::generate_keypair_from_seed(key_);
  // The two-byte header of the private key must not enter the derivation: the input is the seed
  // followed by the raw public key.
  EXPECT_EQ(derive_key(pair.private_key, label_, context_),
            derive_key(Concat({key_.bytes(), pair.public_key.ovkey().Raw()}), label_, context_));
  EXPECT_EQ(CryptoCode([&] { derive_key(Bytes(31), label_, context_); }), INCORRECT_LENGTH);
  EXPECT_EQ(CryptoCode([] { SecretKey::from_string(Bytes(33)); }), INCORRECT_LENGTH);
}

}  // namespace
}  // namespace orvane::wexabox::encryption::symmetric
