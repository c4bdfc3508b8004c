/*
 * Loads RSA and EC public keys from JSON, singles out the key of a set that fits a token, and
 * verifies the token with it. Loading runs from ParseDocument to parseJWK, which fills in a key
 * that does not change afterwards. Verifying runs from findKeyInKeyset to VerifySignature, which
 * checks the signature first and the claims after it. Both paths turn a CryptoException into an
 * error of their own kind, so that callers need not know the crypto library's.
 */
#include "idp/json_web_key.h"

#include <algorithm>

#include "core/base64.h"
#include "core/text.h"
#include "crypto/crypto_exception.h"

namespace orvane {
namespace {

using jose::Algorithm;
using wexabox::signing::hilev::PublicKeyEC;
using wexabox::signing::hilev::PublicKeyRSA;

// A provider's key set is kept for as long as its client, for each of many providers, and the
// provider alone chooses its size. Those in use hold a few keys, of a few KiB each.
constexpr size_t kMaxKeySetBytes = 256 << 10;
constexpr size_t kMaxKeysInSet = 32;

// Allowed for clocks that are wrong, at both ends of a token's life.
constexpr std::chrono::hours kClockSlack{24};

// Counts from RS256, so PS256, which is 4, becomes digest 3. PublicKeyRSA::Digest has to keep the
// order from RS256 to PS512. kUnspecified is 0 and fails the range check.
PublicKeyRSA::Digest DigestForRSA(Algorithm alg) {
  if (alg < Algorithm::RS256 || alg > Algorithm::PS512) {
    throw JWKVerificationError("Invalid algorithm for RSA key");
  }
  return PublicKeyRSA::Digest{static_cast<int>(alg) - static_cast<int>(Algorithm::RS256)};
}

PublicKeyEC::Digest DigestForEC(Algorithm alg) {
  if (alg < Algorithm::ES256 || alg > Algorithm::ES512) {
    throw JWKVerificationError("Invalid algorithm for EC key");
  }
  return PublicKeyEC::Digest{static_cast<int>(alg) - static_cast<int>(Algorithm::ES256)};
}

// Each curve has its one digest.
bool FitsCurve(Algorithm alg, PublicKeyEC::Curve curve) {
  // ES384 is 8 and ES256 is 7, so its digest is 1 and it fits only the curve numbered 1. The
  // Digest and Curve enums of PublicKeyEC therefore have to be numbered alike.
  return static_cast<int>(DigestForEC(alg)) == static_cast<int>(curve);
}

Json::Value ParseDocument(std::string_view operation, std::string_view text) {
  if (!is_utf8(text)) {
    OV_THROW_AS(operation, kGeneric, kJwkEncoding, "invalid JSON web key: not utf8");
  }
  return json::parseStringAsObject(text);
}

// Never empty: nor is the text, and any that is well-formed holds a byte.
std::string ReadNumber(const Json::Value& jwk, const std::string& name) {
  return base64::decode_url_strict(json::getStringFromObject(jwk, name));
}

JSONWebKey::KeyUse ReadUse(const Json::Value& jwk) {
  const std::string use = jose::OptionalString(jwk, "use");
  // OptionalString throws for a member that is there but empty, so an empty result can only mean
  // that the key has no "use".
  if (use.empty()) return JSONWebKey::KeyUse::kUnspecified;
  if (use == "sig") return JSONWebKey::KeyUse::kSignature;
  if (use == "enc") return JSONWebKey::KeyUse::kEncryption;
  throw JWKLoadingError("unknown or unsupported \"use\" value");
}

Algorithm ReadAlgorithm(const Json::Value& jwk) {
  const std::string name = jose::OptionalString(jwk, "alg");
  if (name.empty()) return Algorithm::kUnspecified;
  if (const auto alg = JSONWebKey::GetAlgFromString(name)) return *alg;
  throw JWKLoadingError("invalid or unsupported message digest algorithm in \"alg\"");
}

PublicKeyEC::Curve ReadCurve(const Json::Value& jwk) {
  const std::string name = json::getStringFromObject(jwk, "crv");
  if (name == "P-256") return PublicKeyEC::Curve::P256;
  if (name == "P-384") return PublicKeyEC::Curve::P384;
  if (name == "P-521") return PublicKeyEC::Curve::P521;
  throw JWKLoadingError("unsupported curve name in \"crv\" field");
}

void verifyPayload(const IClock* clock, const Json::Value& payload) {
  if (!clock) throw JWKVerificationError("Missing clock in verifyPayload");
  const auto issued = TimeClaim(payload, "iat");
  if (!issued) throw JWKVerificationError("invalid attestation issued-at time");
  const auto expires = TimeClaim(payload, "exp");
  if (!expires) throw JWKVerificationError("invalid attestation expiration time");

  // The slack goes on our own time: the token's may lie at the very end of the range.
  const UtcTime now = clock->UTCnow();
  // An "exp" of 1800000060 is refused from 1800086460 on, that moment included; an "iat" of
  // 1800000000 is accepted from 1799913600 on.
  if (now - kClockSlack >= *expires) throw JWKVerificationError("attestation is expired");
  if (now + kClockSlack < *issued) {
    throw JWKVerificationError("attestation issued in the future (after current clock time)");
  }
  if (!payload.isMember("iss")) throw JWKVerificationError("no issuer base url provided");
}

}  // namespace

// The limits are compared in seconds, before the conversion, because a count beyond them could
// overflow the finer unit of UtcTime and come out as an ordinary date. An absent claim reads as
// null and gives nothing.
std::optional<UtcTime> TimeClaim(const Json::Value& claims, const char* name) {
  if (!claims[name].isInt64()) return std::nullopt;
  const int64_t seconds = claims[name].asInt64();
  if (seconds > ToUnixSeconds(UtcTime::max())) return UtcTime::max();
  if (seconds < ToUnixSeconds(UtcTime::min())) return UtcTime::min();
  return UtcTime(std::chrono::seconds(seconds));
}

JSONWebKey JSONWebKey::LoadJWKFromJSON(std::string_view text) {
  return parseJWK(ParseDocument(__func__, text));
}

JSONWebKey::KeySet JSONWebKey::LoadJWKSetFromJSON(std::string_view text) {
  // Checked before parsing, so that an oversized text costs no more than a look at its length.
  // Exactly 262144 bytes still pass.
  if (text.size() > kMaxKeySetBytes) {
    throw JWKLoadingError(
        StrCat("key set of ", text.size(), " bytes is larger than ", kMaxKeySetBytes, " bytes"));
  }
  const Json::Value document = ParseDocument(__func__, text);
  // A missing "keys" reads as null and fails here too. An empty array passes and gives a set in
  // which findKeyInKeyset finds no candidate.
  if (!document["keys"].isArray()) {
    OV_THROW(kGeneric, kJwkEncoding, "can't extract JSON web keys: 'keys' field was not array");
  }
  if (document["keys"].size() > kMaxKeysInSet) {
    throw JWKLoadingError(
        StrCat("key set of ", document["keys"].size(), " keys holds more than ", kMaxKeysInSet));
  }
  KeySet keys;
  for (const Json::Value& jwk : document["keys"]) keys.push_back(parseJWK(jwk));
  return keys;
}

JSONWebKey JSONWebKey::parseJWK(const Json::Value& jwk) {
  if (!jwk.isObject()) {
    throw JWKLoadingError("expected JWK to be an object, got " +
                          json::valueTypeToString(jwk.type()));
  }
  // Until key_ is assigned below, type() says kRSA, the variant's first alternative. Each branch
  // either assigns it or throws, so no half-made key is returned.
  JSONWebKey key;
  key.kid_ = jose::OptionalString(jwk, "kid");
  key.use_ = ReadUse(jwk);
  key.alg_ = ReadAlgorithm(jwk);

  const std::string type = json::getStringFromObject(jwk, "kty");
  try {
    if (type == "EC") {
      key.key_ = parseEC(jwk, key.alg_);
    } else if (type == "RSA") {
      // Read ahead of the call because the order in which arguments are evaluated is unspecified:
      // with both members missing, the error is about "n".
      const std::string modulus = ReadNumber(jwk, "n");
      key.key_ = PublicKeyRSA::Load(modulus, ReadNumber(jwk, "e"));
    } else {
      throw JWKLoadingError("unknown or unsupported key type in \"kty\"");
    }
  } catch (const wexabox::CryptoException& error) {
    throw JWKLoadingError(StrCat("Failed to load JWK (error code: ", error.code(), ")"));
  }
  return key;
}

JSONWebKey::KeyOnCurve JSONWebKey::parseEC(const Json::Value& jwk, KeyAlgorithm alg) {
  const std::string x = ReadNumber(jwk, "x");
  const std::string y = ReadNumber(jwk, "y");
  const PublicKeyEC::Curve curve = ReadCurve(jwk);
  // A key without "alg" passes here, and verifyEC compares its curve with each token instead. The
  // test for kUnspecified has to come first, as DigestForEC throws for that value.
  if (alg != KeyAlgorithm::kUnspecified && !FitsCurve(alg, curve)) {
    throw JWKLoadingError("invalid algorithm for selected curve");
  }
  return {PublicKeyEC::Load(curve, x, y), curve};
}

// Key ids rule a key out only if both sides have one and they differ. The key's type is not looked
// at: an EC key without "alg" is a candidate even for an RS256 token, which verifyEC then refuses.
bool JSONWebKey::canVerifySignature(const JSONWebToken& token) const {
  const bool other_id = !kid_.empty() && !token.kid().empty() && kid_ != token.kid();
  return use_ != KeyUse::kEncryption && allows(token.alg()) && !other_id;
}

const JSONWebKey& JSONWebKey::findKeyInKeyset(const KeySet& keys, const JSONWebToken& token) {
  const auto is_candidate = [&](const JSONWebKey& key) { return key.canVerifySignature(token); };
  // Candidates are counted before one is taken, so that an ambiguous set is refused and not
  // decided by its order. No signature is tried here.
  const auto candidates = std::ranges::count_if(keys, is_candidate);
  if (candidates == 1) return *std::ranges::find_if(keys, is_candidate);
  if (candidates == 0) {
    throw JWKVerificationError(
        StrCat("Failed to verify JWT signature: None of ", keys.size(),
               " JSON web key(s) in set matched signing, algorithm, and public key"));
  }
  throw JWKVerificationError(
      StrCat("Failed to verify JWT signature: Could not disambiguate which of ", candidates,
             " JSON web keys to use"));
}

JWTVerification JSONWebKey::VerifyWithKeySet(const KeySet& keys, const JSONWebToken& token,
                                             const IClock* clock) {
  const JSONWebKey& key = findKeyInKeyset(keys, token);
  // The pointer leads into `keys`, so it holds only until that vector is destroyed or reallocated.
  return {key.VerifySignature(token, clock), &key};
}

// Repeats the tests of use and algorithm for callers that come without findKeyInKeyset; key ids
// are not compared here.
Json::Value JSONWebKey::VerifySignature(const JSONWebToken& token, const IClock* clock) const {
  if (use_ == KeyUse::kEncryption) throw JWKVerificationError("JWK does not support signing");
  if (!allows(token.alg())) throw JWKVerificationError("JWT \"alg\" has to match JWK \"alg\"");
  try {
    type() == KeyType::kEC ? verifyEC(token) : verifyRSA(token);
  } catch (const wexabox::CryptoException& error) {
    if (error.code() == wexabox::VERIFICATION_FAILED) throw JWKVerificationError(error.what());
    throw JWKVerificationError(
        StrCat("Failed to verify JWT signature (error code: ", error.code(), ")"));
  }
  verifyPayload(clock, token.payload_);
  return token.payload_;
}

void JSONWebKey::verifyRSA(const JSONWebToken& token) const {
  // signature_ is read directly, so an unsigned token fails as a JWKVerificationError, where
  // GetSignature would throw a generic error.
  GetRSA().VerifyRSA(token.signed_message_, DigestForRSA(token.alg()), token.signature_);
}

void JSONWebKey::verifyEC(const JSONWebToken& token) const {
  const auto& [key, curve] = std::get<KeyOnCurve>(key_);
  // Needed for keys without "alg", which would otherwise take, say, an ES512 token on P-256.
  if (!FitsCurve(token.alg(), curve)) {
    throw JWKVerificationError("JWT \"alg\" does not match curve type");
  }
  key.VerifyEC(token.signed_message_, DigestForEC(token.alg()), token.signature_);
}

const JSONWebKey::PublicKeyRSA& JSONWebKey::GetRSA() const {
  if (type() != KeyType::kRSA) OV_THROW(kGeneric, kNone, "JWK is not an RSA key");
  return std::get<PublicKeyRSA>(key_);
}

}  // namespace orvane
