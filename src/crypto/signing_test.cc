/*
 * Checks Ed25519 signing and its P-256 counterpart against stored answers and against inputs
 * changed one at a time. The fixture supplies a fixed seed, label and hash, so the Ed25519 results
 * can be compared byte for byte, while fresh pairs serve where a signature need only verify or
 * fail. Failures are compared by error code, or by full text where the order of the parser's
 * checks matters.
 */
#include "crypto/signing.h"

#include "testing/support/crypto_testing.h"

namespace orvane::wexabox::signing {
namespace {

using test::CryptoCode;
using test::ThrownText;
using SigningTest = test::FormatTest;

TEST_F(SigningTest, KnownAnswersAlsoAfterSerialization) {
  const KeyPair made = generate_keypair_from_seed(key_);
  EXPECT_EQ(ToBytes(made.public_key.bytes()), Answer("signing_public_key"));
  // A serialized private key is the header 1, 2, then the 32-byte seed, then the 32-byte public
  // key without its own header: 66 bytes.
  EXPECT_EQ(made.private_key.bytes(),
            Concat({Bytes{1, 2}, key_.bytes(), ByteView(made.public_key.bytes()).subspan(2)}));

  const KeyPair parsed(PrivateKey::from_string(made.private_key.to_string()),
                       PublicKey::from_string(made.public_key.to_string()));
  const DetachedSig signature = sign_hash(parsed, label_, context_);
  EXPECT_EQ(ToBytes(signature), Answer("signature_of_context"));
  verify_hash(parsed.public_key, label_, context_, signature);
}

// Signing one message under two claimed public keys would give the private key away.
TEST_F(SigningTest, ThePublicHalfInsideAPrivateKeyDoesNotEnterSignatures) {
  KeyPair pair = generate_keypair_from_seed(key_);
  PrivateKey::Serialized bytes = pair.private_key.bytes();
  // Byte 65 is the last byte of the public half, so the seed in bytes 2 to 33 stays as it was.
  bytes[65] ^= 1;
  pair.private_key = PrivateKey(bytes);
  EXPECT_EQ(ToBytes(sign_hash(pair, label_, context_)), Answer("signature_of_context"));
}

TEST_F(SigningTest, ASignatureHoldsForOneKeyLabelAndHash) {
  const KeyPair pair = generate_keypair();
  const DetachedSig signature = sign_hash(pair, label_, context_);
  const auto verify = [](auto... arguments) {
    return CryptoCode([&] { verify_hash(arguments...); });
  };
  EXPECT_EQ(verify(generate_keypair().public_key, label_, context_, signature),
            VERIFICATION_FAILED);
  EXPECT_EQ(verify(pair.public_key, label_ + '\0', context_, signature), VERIFICATION_FAILED);
  EXPECT_EQ(verify(pair.public_key, label_, Hash32{}, signature), VERIFICATION_FAILED);
  // A signature that is too long gets the same code as one that is too short.
  EXPECT_EQ(verify(pair.public_key, label_, context_, Concat({signature, "x"})), BUFFER_TOO_SMALL);

  // One byte more than a signature, filled with 7: the last byte must still be 7 after signing.
  Bytes out(65, 7);
  sign_hash(pair, label_, context_, out);
  EXPECT_EQ(out, Concat({signature, "\7"}));
  EXPECT_EQ(CryptoCode([&] {
              sign_hash(pair, label_, context_, {out.data(), 63});
            }),
            BUFFER_TOO_SMALL);
}

TEST_F(SigningTest, ParsingChecksLengthThenVersionThenType) {
  // The header is padded with zeros to the wanted size. The first case is wrong in length, version
  // and type, and each later case corrects the fault reported before it, so the text shows which
  // check comes first.
  const auto parse = [](Bytes header, size_t size) {
    header.resize(size);
    return ThrownText([&] { PrivateKey::from_string(header); });
  };
  EXPECT_EQ(parse({2, 1}, 65),
            "check_size: from_string: PrivateKey k size is 65, should be equal to 66");
  EXPECT_EQ(
      parse({2, 1}, 66),
      "parse_signing_PRIVATE_KEY: Unexpected crypto error code (23 WexaboxError::BAD_KEY_VERSION)");
  EXPECT_EQ(parse({1, 1}, 66), "parse_signing_PRIVATE_KEY: Unexpected crypto error code 24");
  EXPECT_EQ(CryptoCode([&] { PublicKey::from_string(Answer("encryption_public_key")); }),
            BAD_KEY_TYPE);
  EXPECT_EQ(CryptoCode([] { DetachedSig::from_string(Bytes(63)); }), INCORRECT_LENGTH);
  EXPECT_EQ(CryptoCode([] { return KeyPair(p256::generate_keypair()); }), KEY_IMPORT_FAILED);
}

TEST_F(SigningTest, P256SignsTheBareHashUnlessLabelled) {
  const ovtls::KeyPair pair = p256::generate_keypair();
  const p256::DetachedSig bare{p256::sign_hash(pair, std::nullopt, context_)};
  const p256::DetachedSig labelled{p256::sign_hash(pair, label_, context_)};
  // Verifying with the key directly, without verify_hash, shows that nothing is put before the
  // hash when there is no label.
  EXPECT_TRUE(pair.Public().Verify(context_, bare.bytes));
  p256::verify_hash(pair.Public(), std::nullopt, context_, bare);
  p256::verify_hash(pair.Public(), label_, context_, labelled);
  EXPECT_EQ(CryptoCode([&] { p256::verify_hash(pair.Public(), "", context_, bare); }),
            VERIFICATION_FAILED);
}

}  // namespace
}  // namespace orvane::wexabox::signing
