/*
 * Checks the hybrid of a KEM secret and an ECDH secret against a known answer, then end to end in
 * both modes, and checks the errors for bad input. The fixture supplies the ECDH secret, the
 * context and the label, which both sides must share to arrive at one key.
 */
#include "crypto/pqc.h"

#include "testing/support/crypto_testing.h"

namespace orvane::wexabox::pqc {
namespace {

using test::CryptoCode;
using PqcTest = test::FormatTest;

TEST_F(PqcTest, KnownCombination) {
  EXPECT_EQ(
      combine_mlkem_ecdh_secrets(key_, SharedSecret(peer_seed_.bytes()), context_, label_).bytes(),
      Answer("combined_secret"));
}

TEST_F(PqcTest, SenderAndRecipientAgreeInEachMode) {
  for (Mode mode : {Mode::KYBER, Mode::MLKEM}) {
    const KeyPair pair = generate_keypair(mode);
    const PublicKey public_key = PublicKey::from_string(pair.public_key.to_string(), mode);
    const PrivateKey private_key = PrivateKey::from_string(pair.private_key.to_string(), mode);
    const auto sent = encapsulate_and_combine_with_ecdh_secret(key_, public_key, context_, label_);
    // The recipient works from reparsed keys, so the agreement below also covers their serialized
    // forms.
    const auto receive = [&](const Ciphertext& ciphertext) {
      return decapsulate_and_combine_with_ecdh_secret(key_, ciphertext, private_key, context_,
                                                      label_, mode);
    };
    EXPECT_EQ(receive(Ciphertext::from_string(sent.ciphertext.to_string())), sent.key);
    // A second encapsulation to the same key decapsulates without error but carries a fresh
    // secret, so the combined key differs.
    EXPECT_NE(receive(encapsulate(public_key).ciphertext), sent.key);
    EXPECT_NE(generate_keypair(mode).public_key, public_key);
  }
}

TEST_F(PqcTest, SeedsGiveRoundThreeKeys) {
  const KeyPair pair = generate_keypair_from_seed(key_.bytes(), peer_seed_.bytes());
  EXPECT_EQ(pair.private_key.bytes(),
            kem::kyber768::GenerateKeyPair(key_.bytes(), peer_seed_.bytes()).secret_key);
  const Ciphertext ciphertext = encapsulate(pair.public_key).ciphertext;
  // The pair is in KYBER mode, and asking for the other mode is refused rather than answered with
  // an unrelated secret.
  EXPECT_EQ(CryptoCode([&] { decapsulate(ciphertext, pair.private_key, Mode::MLKEM); }),
            INVALID_ARGUMENT);
}

TEST_F(PqcTest, RefusesUnknownModesAndMalformedKeys) {
  const Bytes out_of_range(PublicKey::kSize, 0xff);
  EXPECT_EQ(CryptoCode([] { generate_keypair(Mode{2}); }), INVALID_ARGUMENT);
  EXPECT_EQ(CryptoCode([] { encapsulate(PublicKey({}, Mode{2})); }), INVALID_ARGUMENT);
  EXPECT_EQ(CryptoCode([] { PublicKey::from_string(Bytes(1183), Mode::KYBER); }), INCORRECT_LENGTH);
  // Bytes of 0xff decode to 12-bit coefficients of 4095, above the modulus 3329, which ML-KEM's
  // key check rejects; KYBER mode below accepts the same bytes.
  EXPECT_EQ(CryptoCode([&] { PublicKey::from_string(out_of_range, Mode::MLKEM); }),
            KEY_IMPORT_FAILED);
  EXPECT_EQ(CryptoCode([&] { encapsulate(PublicKey::from_string(out_of_range, Mode::KYBER)); }), 0);
}

}  // namespace
}  // namespace orvane::wexabox::pqc
