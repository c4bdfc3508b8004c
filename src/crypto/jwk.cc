/*
 * Builds OpenSSL public keys from raw JWK numbers and verifies token signatures with them. Both
 * Load functions pack their numbers into a parameter builder and hand it to Import, which returns
 * the shared key that the object keeps. Both verify functions end in pkey_verify; the EC one first
 * turns the raw signature into the DER form that OpenSSL expects. Failures go through Check, which
 * empties OpenSSL's error queue before it throws.
 */
#include "crypto/jwk.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gsl/narrow>

#include "crypto/init.h"
#include "platform/openssl.h"

namespace orvane::wexabox::signing::hilev {
namespace {

using ParameterBuilder = openssl::Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;

enum class Padding { kDefault, kPss };

// A refused key or signature must not linger in the error queue, which the host shares.
void Check(bool succeeded, std::string_view operation, WexaboxError code) {
  if (!succeeded) ERR_clear_error();
  require(succeeded, operation, code);
}

// The finished key passes from the raw pointer to a shared_ptr with EVP_PKEY_free as its deleter,
// so copies of a key object share one EVP_PKEY. Set-up trouble throws LIBCRYPTO_CALL_FAILED;
// `if_refused` is kept for numbers that OpenSSL rejects.
std::shared_ptr<EVP_PKEY> Import(const char* algorithm, const ParameterBuilder& builder,
                                 WexaboxError if_refused) {
  init::init_libcrypto_once();
  const openssl::Owned<OSSL_PARAM, OSSL_PARAM_free> parameters(
      OSSL_PARAM_BLD_to_param(builder.get()));
  const openssl::KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
  Check(parameters && context && EVP_PKEY_fromdata_init(context.get()) == 1, "Load",
        LIBCRYPTO_CALL_FAILED);
  EVP_PKEY* key = nullptr;
  Check(EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, parameters.get()) == 1, "Load",
        if_refused);
  Check(key != nullptr, "Load", LIBCRYPTO_CALL_FAILED);
  return {key, EVP_PKEY_free};
}

void pkey_verify(const EVP_MD* digest, EVP_PKEY* key, ByteView message, ByteView signature,
                 Padding padding) {
  constexpr std::string_view kOperation = "pkey_verify";
  const openssl::DigestContext context(EVP_MD_CTX_new());
  Check(context != nullptr, kOperation, LIBCRYPTO_CALL_FAILED);
  EVP_PKEY_CTX* settings = nullptr;
  // `settings` belongs to `context` and must not be freed here. A null key, as in a
  // default-constructed object, ends as VERIFICATION_FAILED.
  Check(key != nullptr && EVP_DigestVerifyInit(context.get(), &settings, digest, nullptr, key) == 1,
        kOperation, VERIFICATION_FAILED);
  // The padding can be set only after the init call has filled `settings`, and must be set before
  // the final check. Without this step, an RSA key verifies with PKCS #1 v1.5 padding.
  if (padding == Padding::kPss) {
    Check(EVP_PKEY_CTX_set_rsa_padding(settings, RSA_PKCS1_PSS_PADDING) > 0 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(settings, digest) > 0 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(settings, RSA_PSS_SALTLEN_DIGEST) > 0,
          kOperation, RSA_PADDING_FAILED);
  }
  // EVP_DigestVerifyFinal gives 0 for a wrong signature and may give a negative number for other
  // errors, so the test is for exactly 1.
  Check(EVP_DigestVerifyUpdate(context.get(), message.data(), message.size()) == 1 &&
            EVP_DigestVerifyFinal(context.get(), signature.data(), signature.size()) == 1,
        kOperation, VERIFICATION_FAILED);
}

// A value cast from outside the enum, such as 6, matches no branch and throws.
const EVP_MD* rsa_digest_to_md(PublicKeyRSA::Digest digest) {
  using enum PublicKeyRSA::Digest;
  if (digest == RS256 || digest == PS256) return EVP_sha256();
  if (digest == RS384 || digest == PS384) return EVP_sha384();
  if (digest == RS512 || digest == PS512) return EVP_sha512();
  throw CryptoException("rsa_digest_to_md", HASH_FAILED);
}

const EVP_MD* ECDigestToMD(PublicKeyEC::Digest digest) {
  using enum PublicKeyEC::Digest;
  if (digest == ES256) return EVP_sha256();
  if (digest == ES384) return EVP_sha384();
  if (digest == ES512) return EVP_sha512();
  throw CryptoException("ECDigestToMD", HASH_FAILED);
}

const char* GroupName(PublicKeyEC::Curve curve) {
  using enum PublicKeyEC::Curve;
  if (curve == P256) return "P-256";
  if (curve == P384) return "P-384";
  if (curve == P521) return "P-521";
  throw CryptoException("Load", UNSUPPORTED_CURVE);
}

// Raw signatures have a fixed width, DER ones do not. For P-256, number_size is 32, so 64 bytes
// are required: the first 32 are r and the last 32 are s.
Bytes convertECDSASignatureToDER(ByteView signature, size_t number_size) {
  constexpr std::string_view kOperation = "convertECDSASignatureToDER";
  Check(signature.size() == 2 * number_size, kOperation, BAD_SIGNATURE_SIZE);
  BignumPtr r = util::string_to_bn(signature.first(number_size));
  BignumPtr s = util::string_to_bn(signature.last(number_size));
  const openssl::Owned<ECDSA_SIG, ECDSA_SIG_free> pair(ECDSA_SIG_new());
  Check(pair != nullptr, kOperation, LIBCRYPTO_CALL_FAILED);
  // It takes ownership, and refuses nothing but null numbers.
  Check(ECDSA_SIG_set0(pair.get(), r.release(), s.release()) == 1, kOperation, HASH_FAILED);
  Bytes der = openssl::ToDer<Bytes>(i2d_ECDSA_SIG, pair.get());
  Check(!der.empty(), kOperation, SIGNATURE_CONVERSION_FAILED);
  return der;
}

}  // namespace

int OpenSSLPublicKey::GetSize() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

std::string OpenSSLPublicKey::Serialize() const {
  const openssl::Bio memory(BIO_new(BIO_s_mem()));
  Check(memory != nullptr, "Serialize", LIBCRYPTO_CALL_FAILED);
  Check(key_ && PEM_write_bio_PUBKEY(memory.get(), key_.get()) == 1, "Serialize",
        KEY_SERIALIZATION_FAILED);
  // `text` points into the memory that the BIO owns, so the string must be copied out before
  // `memory` is destroyed on return.
  char* text = nullptr;
  const long size = BIO_get_mem_data(memory.get(), &text);
  Check(size > 0, "Serialize", LIBCRYPTO_CALL_FAILED);
  return {text, static_cast<size_t>(size)};
}

BignumPtr OpenSSLPublicKey::getParam(const char* name) const {
  // Starting from null makes OpenSSL allocate the number, which the returned BignumPtr then owns.
  BIGNUM* number = nullptr;
  Check(key_ && EVP_PKEY_get_bn_param(key_.get(), name, &number) == 1, "getParam",
        KEY_PARAMETER_FAILED);
  return BignumPtr(number);
}

PublicKeyRSA PublicKeyRSA::Load(ByteView n, ByteView e) {
  const BignumPtr modulus = util::string_to_bn(n);
  const BignumPtr exponent = util::string_to_bn(e);
  const ParameterBuilder builder(OSSL_PARAM_BLD_new());
  // The builder keeps only references to the numbers until Import converts it, so `modulus` and
  // `exponent` must outlive that call.
  Check(builder && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) &&
            OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()),
        "Load", LIBCRYPTO_CALL_FAILED);
  PublicKeyRSA key;
  key.key_ = Import("RSA", builder, RSA_KEY_LOAD_FAILED);
  return key;
}

void PublicKeyRSA::VerifyRSA(ByteView message, Digest digest, ByteView signature) const {
  // This relies on the enum order: values 0 to 2 are the RS algorithms, and 3 to 5 the PS ones.
  pkey_verify(rsa_digest_to_md(digest), key_.get(), message, signature,
              digest >= Digest::PS256 ? Padding::kPss : Padding::kDefault);
}

PublicKeyEC PublicKeyEC::Load(Curve curve, ByteView x, ByteView y) {
  const char* group = GroupName(curve);
  const uint8_t uncompressed[] = {POINT_CONVERSION_UNCOMPRESSED};
  // An uncompressed point is one marker byte, then x, then y: 1 + 32 + 32 = 65 bytes for P-256.
  // The builder refers to these bytes too, so `point` must live until Import returns.
  const Bytes point = Concat({uncompressed, x, y});
  const ParameterBuilder builder(OSSL_PARAM_BLD_new());
  Check(builder &&
            OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) &&
            OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                             point.size()),
        "Load", LIBCRYPTO_CALL_FAILED);
  PublicKeyEC key;
  key.key_ = Import("EC", builder, EC_KEY_LOAD_FAILED);
  return key;
}

void PublicKeyEC::VerifyEC(ByteView message, Digest digest, ByteView signature) const {
  // Rounds the key's bits up to whole bytes: 521 bits give (521 + 7) / 8 = 66, hence a signature
  // of 132 bytes. Rounding down would give 65 and refuse every good P-521 signature.
  const Bytes der = convertECDSASignatureToDER(signature, (gsl::narrow<size_t>(GetSize()) + 7) / 8);
  pkey_verify(ECDigestToMD(digest), key_.get(), message, der, Padding::kDefault);
}

}  // namespace orvane::wexabox::signing::hilev
