#pragma once

#include <json/value.h>

#include <memory>
#include <string>

struct evp_pkey_st;

namespace orvane::test {

// A private key that signs JSON Web Tokens, straight on OpenSSL and without the library's own code.
class TokenKey {
 public:
  static TokenKey Rsa(size_t bits = 2048);
  // "P-256", "P-384" or "P-521".
  static TokenKey Ec(const std::string& curve = "P-256");

  // The public key, without "alg", "use" and "kid".
  Json::Value Jwk() const;

  // The compact token, signed as the header's "alg" says, whether or not that suits the key.
  std::string Sign(const Json::Value& header, const Json::Value& claims) const;

 private:
  TokenKey(evp_pkey_st* key, std::string curve);

  std::string number(const char* name, int width = 0) const;
  int coordinateWidth() const;
  std::string signature(const std::string& alg, const std::string& message) const;

  std::shared_ptr<evp_pkey_st> key_;
  std::string curve_;  // Empty for RSA.
};

}  // namespace orvane::test
