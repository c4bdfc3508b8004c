// What an identity provider sends: tokens, key sets and challenges.

#include "core/base64.h"
#include "fuzz/target.h"
#include "idp/authenticate_header.h"
#include "idp/json_web_key.h"
#include "idp/signed_attestation.h"
#include "testing/idp/token_key.h"
#include "testing/runtime/fake_clock.h"

namespace orvane::test {
namespace {

// The clock of the target stands at 1700000100, which is 100 seconds after these claims become
// valid and 3500 before they expire.
constexpr char kClaims[] =
    R"({"iss": "https://login.example", "iat": 1700000000, "nbf": 1700000000, "exp": 1700003600})";

class Tokens : public FuzzTarget {
 public:
  Tokens() {
    const TokenKey rsa = TokenKey::Rsa();
    std::vector<Json::Value> jwks;
    // Three algorithms over two keys: RS256 and PS384 share the RSA key. ES256 must stay first, as
    // takesHeader takes the front token for the one with that header.
    for (const auto& [alg, key] :
         {std::pair("ES256", key_), std::pair("RS256", rsa), std::pair("PS384", rsa)}) {
      jwks.push_back(key.Jwk());
      // The key id is the name of the algorithm, as in headerFor, so a token's header names its
      // entry in the set.
      json::update(jwks.back(), json::makeObject({{"kid", alg}, {"alg", alg}, {"use", "sig"}}));
      tokens_.push_back(key.Sign(headerFor(alg), claims_));
    }
    key_set_ = json::to_string(json::makeObject({{"keys", json::makeArray(jwks)}}));
    keys_ = JSONWebKey::LoadJWKSetFromJSON(key_set_);
  }

  std::vector<Input> Seeds() override {
    std::vector<Input> seeds = {{kKeySet, key_set_},
                                {kHeader, json::to_string(headerFor("ES256"))},
                                {kSignedClaims, kClaims},
                                {kChallenge, R"(Bearer error="invalid_token", realm=example)"}};
    for (const std::string& token : tokens_) seeds.push_back({kToken, token});
    return seeds;
  }

  bool Run(const Input& input) override {
    switch (input.variant % kVariants) {
      case kToken:
        return verifies(keys_, input.data);
      case kHeader:
        return takesHeader(input.data);
      case kKeySet:
        return takesKeySet(input.data);
      case kSignedClaims:
        return takesClaims(input.data);
      default:
        return Accepted(ParseAuthenticateHeader(input.data));
    }
  }

 private:
  enum Variant : uint8_t { kToken, kHeader, kKeySet, kSignedClaims, kChallenge, kVariants };

  static Json::Value headerFor(const char* alg) {
    return json::makeObject({{"typ", "JWT"}, {"alg", alg}, {"kid", alg}});
  }

  // Lets the errors of parsing and verification through, so callers wrap it in Accepts.
  Json::Value verifiedClaims(const JSONWebKey::KeySet& keys, const std::string& token) const {
    return JSONWebKey::VerifyWithKeySet(keys, JSONWebToken::LoadJWT(token), &clock_).payload;
  }

  bool verifies(const JSONWebKey::KeySet& keys, const std::string& token) const {
    return Accepts([&] {
      // The tokens that reach this point can only be genuine ones or forgeries, since takesClaims
      // checks its freshly signed tokens elsewhere. Any claims but claims_ would therefore be
      // forged.
      Expect(verifiedClaims(keys, token) == claims_, "only the signed claims are believed");
    });
  }

  bool takesHeader(const std::string& header) const {
    const std::string& genuine = tokens_.front();
    // Puts the header in place of the genuine one and keeps the rest from the first dot on: the
    // payload and the signature.
    const std::string token = base64::encode_url(header) + genuine.substr(genuine.find('.'));
    const bool verified = verifies(keys_, token);
    // The comparison is of encoded text, so a header that differs by one space must fail even
    // though it means the same.
    Expect(verified == (token == genuine), "the signature covers the header");
    return verified;
  }

  bool takesKeySet(const std::string& text) const {
    JSONWebKey::KeySet keys;
    if (!Accepts([&] { keys = JSONWebKey::LoadJWKSetFromJSON(text); })) return false;
    // Counting tries every token, where a search would stop at the first match. A set that loads
    // but verifies none of them counts as refused.
    return std::ranges::count_if(tokens_, [&](auto& token) { return verifies(keys, token); }) > 0;
  }

  bool takesClaims(const std::string& text) const {
    return Accepts([&] {
      // Signed with the genuine key, so that the input gets past the signature to the checks of
      // the claims themselves.
      const std::string token = key_.Sign(headerFor("ES256"), json::parseStringAsObject(text));
      const Json::Value claims = verifiedClaims(keys_, token);
      // The result is dropped: claims that verify count as accepted even if no identity can be
      // drawn from them.
      Accepts([&] { getIdentitySnapshot(claims); });
    });
  }

  // A fixed time, so the tokens do not expire however long the program runs.
  const FakeClock clock_{UtcTime(std::chrono::seconds(1'700'000'100))};
  const TokenKey key_ = TokenKey::Ec();
  const Json::Value claims_ = json::parseStringAsObject(kClaims);
  std::vector<std::string> tokens_;
  std::string key_set_;
  JSONWebKey::KeySet keys_;
};

const bool kRegistered = RegisterTarget<Tokens>("tokens");

}  // namespace
}  // namespace orvane::test
