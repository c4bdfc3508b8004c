/*
 * Checks key loading and signature verification against signatures made here with OpenSSL and
 * against Wycheproof vectors. The helpers pull a fresh key's numbers out as fixed-width bytes,
 * sign with the private key and turn DER signatures into raw ones, so that the code under test
 * gets the same forms as a token carries. CryptoCode turns a thrown exception into its number,
 * with 0 for success.
 */
#include "crypto/jwk.h"

#include <openssl/ec.h>
#include <openssl/rsa.h>

#include "platform/openssl.h"
#include "testing/support/crypto_testing.h"

namespace orvane::wexabox::signing::hilev {
namespace {

using test::CryptoCode;
using test::ForEachWycheproofCase;
using test::Unhex;

const EVP_MD* const kDigests[] = {EVP_sha256(), EVP_sha384(), EVP_sha512()};

// Padding to `width` matters for EC coordinates: about one in 256 has a leading zero byte, which
// would otherwise be dropped and make the point too short.
Bytes Number(const openssl::Key& key, const char* name, size_t width) {
  BIGNUM* number = nullptr;
  EVP_PKEY_get_bn_param(key.get(), name, &number);
  return util::bn_to_bytes(BignumPtr(number), width);
}

// With PSS if a salt length is given.
Bytes Sign(const openssl::Key& key, const EVP_MD* digest, ByteView message, int salt = 0) {
  const openssl::DigestContext context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* settings = nullptr;
  EVP_DigestSignInit(context.get(), &settings, digest, nullptr, key.get());
  if (salt != 0) {
    EVP_PKEY_CTX_set_rsa_padding(settings, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(settings, salt);
  }
  // 256 bytes is exactly an RSA-2048 signature and more than a DER signature on P-521 needs. The
  // call lowers `size` to the length really written, and the resize drops the rest.
  size_t size = 256;
  Bytes signature(size);
  EXPECT_EQ(EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size()),
            1);
  signature.resize(size);
  return signature;
}

Bytes ToRawEcdsa(ByteView der, size_t width) {
  const auto pair = openssl::FromDer<ECDSA_SIG_free>(d2i_ECDSA_SIG, der);
  // The getters lend numbers that `pair` still owns, so each is duplicated before a BignumPtr
  // takes it.
  return Concat({util::bn_to_bytes(BignumPtr(BN_dup(ECDSA_SIG_get0_r(pair.get()))), width),
                 util::bn_to_bytes(BignumPtr(BN_dup(ECDSA_SIG_get0_s(pair.get()))), width)});
}

TEST(Jwk, AnRsaSignatureVerifiesUnderItsOwnAlgorithmOnly) {
  const openssl::Key signer(EVP_RSA_gen(2048));
  // The usual public exponent, 65537, takes three bytes.
  const auto key = PublicKeyRSA::Load(Number(signer, "n", 256), Number(signer, "e", 3));
  const auto verify = [&](int algorithm, ByteView signature) {
    return CryptoCode([&] { key.VerifyRSA("token", PublicKeyRSA::Digest{algorithm}, signature); });
  };
  // `made` and `tried` run over the values of Digest. For made = 4, the digest is kDigests[1],
  // SHA-384, and the salt is 48 bytes, which is PS384. Of the 36 pairs, only the 6 with equal
  // numbers may verify.
  for (int made = 0; made < 6; ++made) {
    const EVP_MD* digest = kDigests[made % 3];
    const Bytes signature = Sign(signer, digest, "token", made < 3 ? 0 : EVP_MD_get_size(digest));
    for (int tried = 0; tried < 6; ++tried) {
      EXPECT_EQ(verify(tried, signature), tried == made ? 0 : int{VERIFICATION_FAILED});
    }
  }
  // Algorithm 3 is PS256, which wants a salt of 32 bytes, so one of 20 is refused.
  EXPECT_EQ(verify(3, Sign(signer, EVP_sha256(), "token", 20)), VERIFICATION_FAILED);
  // The digest is looked up before the signature is examined, hence HASH_FAILED even for an empty
  // signature.
  EXPECT_EQ(verify(6, {}), HASH_FAILED);
  EXPECT_EQ(key.GetSize(), 2048);
  EXPECT_EQ(util::bn_to_bytes(key.GetN()), Number(signer, "n", 256));
  EXPECT_EQ(PublicKeyRSA().GetSize(), 0);
  EXPECT_EQ(CryptoCode([] { PublicKeyRSA().VerifyRSA("token", {}, {}); }), VERIFICATION_FAILED);
}

TEST(Jwk, EachCurveVerifiesRawSignaturesOfItsWidth) {
  const std::tuple<int, const char*, size_t> curves[] = {
      {0, "P-256", 32}, {1, "P-384", 48}, {2, "P-521", 66}};
  for (const auto& [index, name, width] : curves) {
    const openssl::Key signer(EVP_EC_gen(name));
    const PublicKeyEC::Curve curve{index};
    const PublicKeyEC::Digest digest{index};
    const Bytes x = Number(signer, "qx", width);
    const auto key = PublicKeyEC::Load(curve, x, Number(signer, "qy", width));
    const Bytes signature = ToRawEcdsa(Sign(signer, kDigests[index], "token"), width);
    key.VerifyEC("token", digest, signature);
    EXPECT_EQ(CryptoCode([&] { key.VerifyEC("taken", digest, signature); }), VERIFICATION_FAILED);
    // x alone is half the length of a signature.
    EXPECT_EQ(CryptoCode([&] { key.VerifyEC("token", digest, x); }), BAD_SIGNATURE_SIZE);
    // With x used again as y, the point is practically never on the curve.
    EXPECT_EQ(CryptoCode([&] { PublicKeyEC::Load(curve, x, x); }), EC_KEY_LOAD_FAILED);
  }
  // The curve is judged before the coordinates, so empty ones do not matter here.
  EXPECT_EQ(CryptoCode([] { PublicKeyEC::Load(PublicKeyEC::Curve{3}, {}, {}); }),
            UNSUPPORTED_CURVE);
}

TEST(Jwk, RsaWycheproof) {
  const auto check = [](const char* file, PublicKeyRSA::Digest digest) {
    ForEachWycheproofCase(file, [&](const Json::Value& group, const Json::Value& test) {
      const Json::Value& numbers = group["publicKey"];
      const auto key =
          PublicKeyRSA::Load(Unhex(numbers["modulus"]), Unhex(numbers["publicExponent"]));
      EXPECT_EQ(CryptoCode([&] { key.VerifyRSA(Unhex(test["msg"]), digest, Unhex(test["sig"])); }),
                test["result"] == "valid" ? 0 : int{VERIFICATION_FAILED});
    });
  };
  check("rsa_signature_2048_sha256_test.json", PublicKeyRSA::Digest::RS256);
  check("rsa_pss_2048_sha256_mgf1_32_test.json", PublicKeyRSA::Digest::PS256);
}

TEST(Jwk, EcdsaWycheproof) {
  const auto check = [](const Json::Value& group, const Json::Value& test) {
    const Bytes point = Unhex(group["publicKey"]["uncompressed"]);
    // Byte 0 is the point's format marker, so x takes bytes 1 to 32 and y the last 32.
    const auto key = PublicKeyEC::Load(PublicKeyEC::Curve::P256, ByteView(point).subspan(1, 32),
                                       ByteView(point).last(32));
    EXPECT_EQ(key.Serialize(), group["publicKeyPem"].asString());
    const int code = CryptoCode(
        [&] { key.VerifyEC(Unhex(test["msg"]), PublicKeyEC::Digest::ES256, Unhex(test["sig"])); });
    // Only success is compared, because a bad signature may fail by its size or in the
    // verification itself, with different codes.
    EXPECT_EQ(code == 0, test["result"] == "valid");
  };
  ForEachWycheproofCase("ecdsa_secp256r1_sha256_p1363_test.json", check);
}

}  // namespace
}  // namespace orvane::wexabox::signing::hilev
