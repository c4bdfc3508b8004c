/*
 * Tests keys, tokens and verification together, by signing good tokens and then changing one thing
 * at a time. The fixture holds an EC key, a set of claims and a fake clock that stands at their
 * issue time; Token signs with that key, and Verify loads keys and token from text and runs
 * VerifyWithKeySet. The tables expect fragments of error messages, so rewording a message means
 * changing its table too.
 */
#include "idp/json_web_key.h"

#include "core/base64.h"
#include "platform/ovtls/str.h"
#include "testing/idp/token_key.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/fake_clock.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using json::parseStringAsObject;

// Has to equal the "iat" in claims_, which is written out there as a literal; "exp" is 60 seconds
// later.
constexpr std::chrono::seconds kNow{1'800'000'000};

// `base` with the members of `changes`; null removes one.
Json::Value With(Json::Value base, const std::string& changes) {
  json::update(base, parseStringAsObject(changes));
  // getMemberNames returns a copy of the names, so members can be removed during the loop. `base`
  // is a copy as well, which leaves the caller's value as it was.
  for (const std::string& name : base.getMemberNames()) {
    if (base[name].isNull()) base.removeMember(name);
  }
  return base;
}

JSONWebKey::KeySet KeySetOf(const std::vector<Json::Value>& keys) {
  // Goes through text, so that the limits, the UTF-8 check and the parsing of LoadJWKSetFromJSON
  // are exercised too.
  return JSONWebKey::LoadJWKSetFromJSON(
      json::to_string(json::makeObject({{"keys", json::makeArray(keys)}})));
}

// kTransient is the code that jose::Error passes on, so this does not match the kGeneric errors of
// the loaders.
auto Refused(ExtCode ext, const std::string& text) {
  return ThrowsError(ErrorCode::kTransient, ext, text);
}

class TokenTest : public ::testing::Test {
 protected:
  std::string Token(const std::string& header = "{}", const std::string& claims = "{}") const {
    // `header` is laid over the default, so a test can replace "alg" while the token is still
    // signed with ec_.
    return ec_.Sign(With(parseStringAsObject(R"({"alg": "ES256"})"), header),
                    With(claims_, claims));
  }

  Json::Value Verify(const std::string& token, const std::vector<Json::Value>& keys) const {
    // The key set is a temporary that is gone after this statement. Only the payload is returned,
    // since the result's key pointer would dangle.
    return JSONWebKey::VerifyWithKeySet(KeySetOf(keys), JSONWebToken::LoadJWT(token), &clock_)
        .payload;
  }
  Json::Value Verify(const std::string& token) const { return Verify(token, {ec_.Jwk()}); }

  FakeClock clock_{UtcTime(kNow)};
  const TokenKey ec_ = TokenKey::Ec();
  const Json::Value claims_ =
      parseStringAsObject(R"({"iss": "https://a.example", "iat": 1800000000, "exp": 1800000060})");
};

TEST_F(TokenTest, EachAlgorithmPassesAndCoversAllThreeParts) {
  const TokenKey rsa = TokenKey::Rsa();
  const std::map<std::string, TokenKey> keys = {{"RS256", rsa},
                                                {"RS384", rsa},
                                                {"RS512", rsa},
                                                {"PS256", rsa},
                                                {"PS384", rsa},
                                                {"PS512", rsa},
                                                {"ES256", ec_},
                                                {"ES384", TokenKey::Ec("P-384")},
                                                {"ES512", TokenKey::Ec("P-521")}};
  for (const auto& [alg, key] : keys) {
    SCOPED_TRACE(alg);
    const Json::Value header = json::makeObject({{"alg", alg}});
    const std::string token = key.Sign(header, claims_);
    EXPECT_EQ(Verify(token, {key.Jwk()}), claims_);

    // A second genuine token of the same key, with another header and other claims. Each of its
    // parts is well-formed, so a spliced token gets past loading and can fail only because the
    // signature does not cover it.
    const auto other = ovtls::str::split(
        key.Sign(With(header, R"({"typ": "JWT"})"), With(claims_, R"({"name": "Eve"})")), '.');
    for (size_t part = 0; part < other.size(); ++part) {
      auto spliced = ovtls::str::split(token, '.');
      spliced[part] = other[part];
      EXPECT_THROW(Verify(ovtls::str::join(spliced, "."), {key.Jwk()}), JWKVerificationError);
    }
    // An unsigned token loads, both with two parts and with an empty third one; refusing it is
    // left to the verification.
    const std::string unsigned_token = token.substr(0, token.rfind('.'));
    EXPECT_THROW(Verify(unsigned_token, {key.Jwk()}), JWKVerificationError);
    EXPECT_THROW(Verify(unsigned_token + ".", {key.Jwk()}), JWKVerificationError);
  }
  // Key types play no part in choosing a candidate, so these mismatches get as far as
  // DigestForRSA, DigestForEC and FitsCurve.
  EXPECT_THAT([&] { Verify(Token(), {rsa.Jwk()}); },
              Refused(ExtCode::kJwkVerification, "Invalid algorithm for RSA key"));
  EXPECT_THAT(
      [&] {
        Verify(rsa.Sign(json::makeObject({{"alg", "RS256"}}), claims_));
      },
      Refused(ExtCode::kJwkVerification, "Invalid algorithm for EC key"));
  EXPECT_THAT([&] { Verify(Token(R"({"alg": "ES384"})")); },
              Refused(ExtCode::kJwkVerification, "does not match curve type"));
}

TEST_F(TokenTest, MalformedTokensAreRefused) {
  const auto with_header = [](std::string_view header) {
    // LoadJWT checks the header before it decodes the rest, so the other two parts are there only
    // to make the count three.
    return base64::encode_url(header) + ".e30.AAAA";
  };
  const std::pair<std::string, std::string> cases[] = {
      {"e30", "expected 3 or 2 parts, got: 1"},
      {Token() + ".AAAA", "expected 3 or 2 parts, got: 4"},
      {with_header("\xff"), "non-utf8 decoded"},
      {with_header(R"({"alg": "none"})"), "Unknown JWT algorithm: none"},
      {with_header(R"({"alg": "HS256"})"), "Unknown JWT algorithm: HS256"},
      {with_header(R"({"alg": "es256"})"), "Unknown JWT algorithm: es256"},
      {Token(R"({"crit": []})"), "crit cannot be present but empty"},
      {Token(R"({"crit": ["exp"]})"), "Unsupported header name in crit: exp"},
      {Token(R"({"crit": [{}]})"), "Unsupported header name in crit"},
      {Token(R"({"crit": ["kid"]})"), "Header name in crit but not in token: kid"},
      {Token(R"({"crit": ["alg", "alg"]})"), "Duplicate header name in crit: alg"},
  };
  for (const auto& [token, reason] : cases) {
    EXPECT_THAT([&] { Verify(token); }, Refused(ExtCode::kJwtLoading, reason));
  }
  // These come from the Base64 and JSON helpers and are not turned into a JWTLoadingError.
  EXPECT_THROW(Verify(Token() + "*"), Base64DecodeException);
  EXPECT_THROW(Verify(with_header("[]")), JSONParseException);
  EXPECT_THROW(Verify(with_header("{}")), JSONGetValueException);
  EXPECT_THROW(Verify(Token(R"({"crit": "alg"})")), JSONGetValueException);
  EXPECT_NO_THROW(Verify(Token(R"({"crit": ["alg"]})")));
}

TEST_F(TokenTest, ExactlyOneKeyOfTheSetMustFit) {
  const std::string token = Token(R"({"kid": "b"})");
  const Json::Value other = TokenKey::Ec().Jwk();
  // One rule excludes each of the first three keys: id "a" against "b", use for encryption, and
  // ES384 against ES256. Only the last is left.
  EXPECT_NO_THROW(Verify(token, {With(other, R"({"kid": "a"})"), With(other, R"({"use": "enc"})"),
                                 With(TokenKey::Ec("P-384").Jwk(), R"({"alg": "ES384"})"),
                                 With(ec_.Jwk(), R"({"kid": "b", "use": "sig"})")}));
  EXPECT_THAT(
      [&] {
        // Neither key has an id, so the token's "b" rules out neither and both count.
        Verify(token, {ec_.Jwk(), other});
      },
      Refused(ExtCode::kJwkVerification, "Could not disambiguate which of 2"));
  EXPECT_THAT([&] { Verify(token, {With(ec_.Jwk(), R"({"kid": "a"})")}); },
              Refused(ExtCode::kJwkVerification, "None of 1 JSON web key(s)"));

  // Called without findKeyInKeyset, to show that VerifySignature refuses such a key by itself.
  const auto for_encryption =
      JSONWebKey::LoadJWKFromJSON(json::to_string(With(ec_.Jwk(), R"({"use": "enc"})")));
  EXPECT_THAT([&] { for_encryption.VerifySignature(JSONWebToken::LoadJWT(token), &clock_); },
              Refused(ExtCode::kJwkVerification, "JWK does not support signing"));
}

TEST_F(TokenTest, OneBadKeyFailsItsSet) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"use": "other"})", "unknown or unsupported \"use\" value"},
      {R"({"alg": "HS256"})", "invalid or unsupported message digest algorithm"},
      {R"({"kty": "oct"})", "unknown or unsupported key type"},
      {R"({"crv": "P-192"})", "unsupported curve name"},
      {R"({"alg": "ES384"})", "invalid algorithm for selected curve"},
      {R"({"crv": "P-384"})", "Failed to load JWK (error code: "},
      {R"({"y": ")" + ec_.Jwk()["x"].asString() + "\"}", "Failed to load JWK (error code: "},
  };
  for (const auto& [change, reason] : cases) {
    EXPECT_THAT(
        [&] {
          // The first key is good, so the error shows that the second alone fails the set.
          KeySetOf({ec_.Jwk(), With(ec_.Jwk(), change)});
        },
        Refused(ExtCode::kJwkLoading, reason));
  }
  EXPECT_THROW(KeySetOf({"a text"}), JWKLoadingError);
  // An id that is present but empty is an error, unlike one that is absent.
  EXPECT_THROW(KeySetOf({With(ec_.Jwk(), R"({"kid": ""})")}), JSONGetValueException);
  // The first text has no "keys"; the second has a byte that is not UTF-8 in a member that is
  // never read.
  for (const char* text : {"{}", "{\"keys\": [], \"\xff\": 1}"}) {
    EXPECT_THAT([&] { JSONWebKey::LoadJWKSetFromJSON(text); },
                ThrowsError(ErrorCode::kGeneric, ExtCode::kJwkEncoding));
  }
}

TEST_F(TokenTest, ATokenIsGoodFromADayBeforeItsIssueToADayAfterItsExpiry) {
  const std::string token = Token();
  // The token is good from 1799913600 up to, but not including, 1800086460. One nanosecond to
  // either side of each bound shows which of them belongs to the range.
  const UtcTime first(kNow - 24h);
  const UtcTime end(kNow + 60s + 24h);
  // The type of the list comes from its first entry, which therefore has to carry a text and not
  // nullptr. A null reason means that the token is accepted.
  for (const auto& [now, reason] : {std::pair{first - 1ns, "issued in the future"},
                                    {first, nullptr},
                                    {end - 1ns, nullptr},
                                    {end, "attestation is expired"}}) {
    clock_.SetUtc(now);
    if (reason) {
      EXPECT_THAT([&] { Verify(token); }, Refused(ExtCode::kJwkVerification, reason));
    } else {
      EXPECT_NO_THROW(Verify(token));
    }
  }
}

// 9223372036854775808 is 2^63, one more than an int64_t holds, so it is no time at all. The large
// "iat" is 2^55 + 1800000000: 2^55 times 10^9 is a multiple of 2^64, so a wrapped product would
// leave just 1800000000 seconds.
TEST_F(TokenTest, ClaimsMustBeThereAndTheirTimesDoNotWrapAround) {
  // Scaled to nanoseconds modulo 2^64, the last two are the present and a minute on.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"iat": "1800000000"})", "invalid attestation issued-at time"},
      {R"({"exp": null})", "invalid attestation expiration time"},
      {R"({"exp": 9223372036854775808})", "invalid attestation expiration time"},
      {R"({"iss": null})", "no issuer base url provided"},
      {R"({"iat": 36028798818963968})", "issued in the future"},
      {R"({"exp": -36028795218963908})", "attestation is expired"},
  };
  for (const auto& [claims, reason] : cases) {
    EXPECT_THAT([&] { Verify(Token("{}", claims)); }, Refused(ExtCode::kJwkVerification, reason));
  }
  // The largest int64_t is still an integer of 64 bits, so it is brought down to UtcTime::max()
  // and the token counts as unexpired.
  const Json::Value endless = Verify(Token("{}", R"({"exp": 9223372036854775807})"));
  EXPECT_EQ(TimeClaim(endless, "exp"), UtcTime::max());
}

}  // namespace
}  // namespace orvane::test
