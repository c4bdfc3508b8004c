#include "testing/idp/token_key.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "core/base64.h"
#include "core/json.h"
#include "platform/openssl.h"

namespace orvane::test {
namespace {

void Check(bool succeeded) {
  if (!succeeded) throw std::runtime_error(openssl::Failure("token key")->message());
}

Bytes BytesOf(const BIGNUM* number, int width) {
  Bytes bytes(static_cast<size_t>(std::max(width, BN_num_bytes(number))));
  BN_bn2binpad(number, bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

}  // namespace

TokenKey TokenKey::Rsa(size_t bits) {
  return {EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits), ""};
}

TokenKey TokenKey::Ec(const std::string& curve) {
  return {EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str()), curve};
}

TokenKey::TokenKey(EVP_PKEY* key, std::string curve)
    : key_(key, EVP_PKEY_free), curve_(std::move(curve)) {
  Check(key != nullptr);
}

Json::Value TokenKey::Jwk() const {
  if (curve_.empty()) {
    return json::makeObject({{"kty", "RSA"},
                             {"n", number(OSSL_PKEY_PARAM_RSA_N)},
                             {"e", number(OSSL_PKEY_PARAM_RSA_E)}});
  }
  return json::makeObject({{"kty", "EC"},
                           {"crv", curve_},
                           {"x", number(OSSL_PKEY_PARAM_EC_PUB_X, coordinateWidth())},
                           {"y", number(OSSL_PKEY_PARAM_EC_PUB_Y, coordinateWidth())}});
}

std::string TokenKey::Sign(const Json::Value& header, const Json::Value& claims) const {
  const std::string message = base64::encode_url(json::to_string(header)) + "." +
                              base64::encode_url(json::to_string(claims));
  return message + "." + base64::encode_url(signature(header["alg"].asString(), message));
}

std::string TokenKey::number(const char* name, int width) const {
  BIGNUM* value = nullptr;
  Check(EVP_PKEY_get_bn_param(key_.get(), name, &value) == 1);
  const openssl::Owned<BIGNUM, BN_free> owned(value);
  return base64::encode_url(BytesOf(value, width));
}

int TokenKey::coordinateWidth() const { return (EVP_PKEY_get_bits(key_.get()) + 7) / 8; }

std::string TokenKey::signature(const std::string& alg, const std::string& message) const {
  const openssl::DigestContext context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* options = nullptr;
  const std::string digest = "SHA" + alg.substr(2);
  Check(EVP_DigestSignInit_ex(context.get(), &options, digest.c_str(), nullptr, nullptr, key_.get(),
                              nullptr) == 1);
  if (alg.starts_with("PS")) {
    Check(EVP_PKEY_CTX_set_rsa_padding(options, RSA_PKCS1_PSS_PADDING) == 1);
    Check(EVP_PKEY_CTX_set_rsa_pss_saltlen(options, RSA_PSS_SALTLEN_DIGEST) == 1);
  }
  const ByteView input(message);
  Bytes output(static_cast<size_t>(EVP_PKEY_get_size(key_.get())));
  size_t size = output.size();
  Check(EVP_DigestSign(context.get(), output.data(), &size, input.data(), input.size()) == 1);
  output.resize(size);
  if (curve_.empty()) return ToString(output);

  // A token holds the two numbers side by side, not in DER.
  const auto pair = openssl::FromDer<ECDSA_SIG_free>(d2i_ECDSA_SIG, output);
  return ToString(BytesOf(ECDSA_SIG_get0_r(pair.get()), coordinateWidth())) +
         ToString(BytesOf(ECDSA_SIG_get0_s(pair.get()), coordinateWidth()));
}

}  // namespace orvane::test
