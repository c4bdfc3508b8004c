/*
 * Checks keys by round trips, by misuse and against Wycheproof's published cases. Generated pairs
 * are rebuilt from their raw form, and the rebuilt halves must still sign and verify together.
 * Keys used for the wrong purpose must give an error. The Wycheproof tests share a loop that hands
 * over one JSON case at a time, and compare our verdict with the recorded one.
 */
#include "platform/ovtls/key_pair.h"

#include "platform/ovtls/hash.h"
#include "testing/support/vectors.h"

namespace ovtls {
namespace {

using orvane::test::ForEachWycheproofCase;
using orvane::test::Unhex;

TEST(KeyPair, EveryTypeSignsAndSurvivesItsRawForm) {
  // X25519 is left out because it cannot sign.
  for (KeyType type : {KeyType::kEd25519, KeyType::kP256, KeyType::kRsa}) {
    const KeyPair pair = *KeyPair::Generate(type);
    const PrivateKey signer = *PrivateKey::CreateFromDER(type, pair.Private().Raw());
    const PublicKey verifier = *PublicKey::CreateFromDER(pair.Public().Raw(), type);
    EXPECT_EQ(signer, pair.Private());
    EXPECT_EQ(*signer.ToPublicKey(), verifier);
    EXPECT_NE(KeyPair::Generate(type)->Public(), verifier);

    const std::string signature = *signer.Sign("message");
    EXPECT_TRUE(verifier.Verify("message", signature));
    EXPECT_FALSE(verifier.Verify("massage", signature));
    EXPECT_FALSE(verifier.Verify("message", {}));
  }
}

TEST(KeyPair, KeysDoOnlyWhatTheirTypeIsFor) {
  const KeyPair signing = *KeyPair::Generate(KeyType::kEd25519);
  const KeyPair agreement = *KeyPair::Generate(KeyType::kX25519);
  EXPECT_FALSE(agreement.Private().Sign("message"));
  // The same 32 bytes, labelled X25519, must not verify a signature that is good under Ed25519.
  EXPECT_FALSE(PublicKey::CreateFromDER(signing.Public().Raw(), KeyType::kX25519)
                   ->Verify("message", *signing.Private().Sign("message")));
  EXPECT_FALSE(signing.Private().SharedSymmetricKey(agreement.Public()));
  EXPECT_FALSE(agreement.Private().SharedSymmetricKey(signing.Public()));
  EXPECT_FALSE(KeyPair::GenerateFromSeed(KeyType::kEd25519, Bytes(33)));
}

void CheckSignatures(const char* file, KeyType type) {
  ForEachWycheproofCase(file, [&](const Json::Value& group, const Json::Value& test) {
    // Both fields already have the form that CreateFromDER takes: DER for RSA, the bare 32 bytes
    // for Ed25519.
    const Bytes raw =
        Unhex(type == KeyType::kRsa ? group["publicKeyDer"] : group["publicKey"]["pk"]);
    const Status verdict =
        PublicKey::CreateFromDER(raw, type)->Verify(Unhex(test["msg"]), Unhex(test["sig"]));
    EXPECT_EQ(verdict.ok(), test["result"] == "valid");
  });
}

TEST(KeyPair, SignaturesWycheproof) {
  CheckSignatures("ed25519_test.json", KeyType::kEd25519);
  CheckSignatures("rsa_signature_2048_sha256_test.json", KeyType::kRsa);
}

TEST(KeyPair, AgreementWycheproof) {
  ForEachWycheproofCase("x25519_test.json", [](auto&, const Json::Value& test) {
    const auto own = PrivateKey::CreateFromDER(KeyType::kX25519, Unhex(test["private"]));
    const auto peer = PublicKey::CreateFromDER(Unhex(test["public"]), KeyType::kX25519);
    const auto key = own->SharedSymmetricKey(*peer);
    const Bytes shared = Unhex(test["shared"]);
    // An all-zero secret marks a peer key of low order, where agreement has to fail; every other
    // case must succeed.
    ASSERT_EQ(key.ok(), shared != Bytes(32));
    EXPECT_TRUE(!key || key->Raw() == *Hash(shared, HashAlgorithm::kSha256));
  });
}

}  // namespace
}  // namespace ovtls
