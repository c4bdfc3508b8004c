#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "crypto/jwk.h"
#include "idp/jose.h"
#include "idp/json_web_token.h"

namespace orvane {

class JSONWebKey;

struct JWTVerification {
  Json::Value payload;
  const JSONWebKey* key;  // Within the set that was given.
};

// A public RSA or EC key of an identity provider. Immutable, and usable from many threads.
class JSONWebKey {
 public:
  using KeyAlgorithm = jose::Algorithm;
  using KeySet = std::vector<JSONWebKey>;
  using PublicKeyRSA = wexabox::signing::hilev::PublicKeyRSA;
  enum class KeyType { kRSA = 0, kEC = 1 };
  enum class KeyUse { kUnspecified = 0, kSignature = 1, kEncryption = 2 };

  static std::optional<KeyAlgorithm> GetAlgFromString(std::string_view name) {
    return jose::ParseAlgorithm(name);
  }

  // Throw JWKLoadingError and the errors of Base64 and JSON. One bad key fails a whole set. An RSA
  // key may be of any size. A set is refused whole when its text is over 256 KiB or it holds more
  // than 32 keys.
  static JSONWebKey LoadJWKFromJSON(std::string_view text);
  static KeySet LoadJWKSetFromJSON(std::string_view text);

  // Throws JWKVerificationError unless exactly one key is a candidate.
  static const JSONWebKey& findKeyInKeyset(const KeySet& keys, const JSONWebToken& token);
  static JWTVerification VerifyWithKeySet(const KeySet& keys, const JSONWebToken& token,
                                          const IClock* clock);

  // The claims of a token that this key has signed, that names an issuer, and that is valid by
  // `clock`, give or take a day. Whether the issuer is the right one is for the caller to check.
  // Throws JWKVerificationError.
  Json::Value VerifySignature(const JSONWebToken& token, const IClock* clock) const;

  // Whether use, algorithm and key id make this key a candidate.
  bool canVerifySignature(const JSONWebToken& token) const;

  KeyType type() const { return static_cast<KeyType>(key_.index()); }
  // Throws ClientException for an EC key.
  const PublicKeyRSA& GetRSA() const;

 private:
  using PublicKeyEC = wexabox::signing::hilev::PublicKeyEC;

  struct KeyOnCurve {
    PublicKeyEC key;
    PublicKeyEC::Curve curve;
  };

  static JSONWebKey parseJWK(const Json::Value& jwk);
  static KeyOnCurve parseEC(const Json::Value& jwk, KeyAlgorithm alg);

  bool allows(KeyAlgorithm alg) const { return alg_ == KeyAlgorithm::kUnspecified || alg_ == alg; }
  void verifyRSA(const JSONWebToken& token) const;
  void verifyEC(const JSONWebToken& token) const;

  std::string kid_;
  KeyUse use_ = KeyUse::kUnspecified;
  KeyAlgorithm alg_ = KeyAlgorithm::kUnspecified;
  std::variant<PublicKeyRSA, KeyOnCurve> key_;  // In the order of KeyType.
};

// The time of a claim that counts seconds, such as "exp"; the nearest that can be represented.
// Nothing unless the claim is an integer of 64 bits.
std::optional<UtcTime> TimeClaim(const Json::Value& claims, const char* name);

}  // namespace orvane
