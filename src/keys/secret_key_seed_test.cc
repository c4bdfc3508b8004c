/*
 * Compares seed derivation, key agreement and boxes with stored answers, and checks which lengths
 * a seed accepts. The fixture builds one seed from the shared test key, and each expected value is
 * either read from the answers or rebuilt step by step with the library's functions.
 */
#include "keys/secret_key_seed.h"

#include "core/hex.h"
#include "crypto/sha256.h"
#include "testing/runtime/errors.h"
#include "testing/support/crypto_testing.h"

namespace orvane {
namespace {

namespace symmetric = wexabox::encryption::symmetric;

class SeedVectors : public test::FormatTest {
 protected:
  const SecretKeySeedBase seed_{key_};
};

// The two stored answers come from the same key, label and context: "derive_member" is the direct
// symmetric key, and "derive_static" is the narrowed seed behind all three key pairs.
TEST_F(SeedVectors, SymmetricKeysAndKeyPairsTakeDifferentRoutes) {
  EXPECT_EQ(seed_.DeriveSecretKey(label_, context_).Export(), Answer("derive_member"));

  const auto narrowed = symmetric::SecretKey::from_vector(Answer("derive_static"));
  EXPECT_EQ(seed_.DeriveSigningKeyPair(label_, context_).PublicKey(),
            wexabox::signing::generate_keypair_from_seed(narrowed).public_key);
  EXPECT_EQ(seed_.DeriveEncryptionKeyPair(label_, context_).PublicKey(),
            wexabox::encryption::asymmetric::generate_keypair_from_seed(narrowed).public_key);
  // The labels are spelled out instead of taken from the constants, so an accidental change to a
  // constant fails here.
  EXPECT_EQ(seed_.DerivePQCKeyPair(label_, context_),
            wexabox::pqc::generate_keypair_from_seed(
                symmetric::derive_key(narrowed, "Orvane-PQC-ClientOnly-KDF-PQC-D", {}).bytes(),
                symmetric::derive_key(narrowed, "Orvane-PQC-ClientOnly-KDF-PQC-Z", {}).bytes()));
}

TEST_F(SeedVectors, AKeyPairAgreesOnASeedAndDerivesItsStorageKey) {
  // This pair is generated from the seed itself, with no label or narrowing in between.
  const Curve25519KeyPair pair(
      wexabox::encryption::asymmetric::generate_keypair_from_seed(seed_.Seed()));
  const Curve25519PublicKeyHex peer{answers_["peer_encryption_public_key"].asString()};
  EXPECT_EQ(pair.DiffieHellmanExchange(peer).SeedBytes(), Answer("shared_secret"));
  EXPECT_EQ(pair.DeriveSymmetricKey(label_),
            wexabox::sha256::hmac_sha256(Concat({Bytes{1, 4}, Input("key")}), label_));
}

TEST_F(SeedVectors, ASecretKeyOpensBothKindsOfBox) {
  const orvane::SecretKey key(key_);
  for (const Json::Value& entry : answers_["boxes"]) {
    const auto algorithm = static_cast<symmetric::Algorithm>(entry["algorithm"].asUInt());
    // The stored box shows that existing data still opens, and the fresh one that sealing and
    // opening agree. Sealed bytes are not compared, only the plaintext that comes out.
    for (const Bytes& box : {hexDecode(entry["box"].asString()),
                             key.Encrypt(label_, context_, plaintext_, algorithm)}) {
      EXPECT_EQ(key.Decrypt(label_, context_, box, algorithm), plaintext_);
    }
    for (const Bytes& box : {hexDecode(entry["bound_box"].asString()),
                             key.EncryptWithBoundKey(label_, context_, plaintext_, algorithm)}) {
      EXPECT_EQ(key.DecryptWithBoundKey(label_, context_, box, algorithm), plaintext_);
    }
  }
}

// Tries empty input and the lengths on either side of 32, and expects the message to state the
// actual size.
TEST(SecretKeySeed, RefusesAnyLengthBut32) {
  for (const size_t size : {0, 31, 33}) {
    EXPECT_THAT([&] { SecretKeySeedBase{Bytes(size)}; },
                test::ThrowsError(ErrorCode::kBadKeyLength,
                                  StrCat("unexpected key length: ", size, " expected: 32")));
  }
}

}  // namespace
}  // namespace orvane
