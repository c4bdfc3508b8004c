/*
 * Takes a compact token apart into header fields, claims, signature and signed text, without
 * verifying anything. LoadJWT reads the header before the payload and the signature, so a bad
 * header is reported first. JSONWebKey, a friend, later reads the private members to verify the
 * token and hand out its claims.
 */
#include "idp/json_web_token.h"

#include <set>
#include <vector>

#include "core/base64.h"
#include "core/text.h"
#include "platform/ovtls/str.h"

namespace orvane {
namespace {

Json::Value DecodeObject(std::string_view part) {
  const std::string text = base64::decode_url_strict(part);
  if (!is_utf8(text)) throw JWTLoadingError("invalid token format: non-utf8 decoded");
  return json::parseStringAsObject(text);
}

// "crit" lists the members of the header that a reader has to understand.
void CheckCriticalMembers(const Json::Value& header) {
  if (!header.isMember("crit")) return;
  const Json::Value& critical = header["crit"];
  if (!critical.isArray()) {
    throw JSONGetValueException("json::asVector: can't convert non-array JSON");
  }
  if (critical.empty()) throw JWTLoadingError("crit cannot be present but empty");

  std::set<std::string> seen;
  for (const Json::Value& element : critical) {
    // An element that is not a string is written out as JSON for the message; {} becomes "{}",
    // which matches no known name.
    const std::string name = element.isString() ? element.asString() : json::to_string(element);
    if (name != "alg" && name != "typ" && name != "kid") {
      throw JWTLoadingError("Unsupported header name in crit: " + name);
    }
    if (!header.isMember(name)) {
      throw JWTLoadingError("Header name in crit but not in token: " + name);
    }
    if (!seen.insert(name).second) throw JWTLoadingError("Duplicate header name in crit: " + name);
  }
}

}  // namespace

JSONWebToken JSONWebToken::LoadJWT(std::string_view text) {
  const std::vector<std::string> parts = ovtls::str::split(text, '.');
  if (parts.size() != 2 && parts.size() != 3) {
    throw JWTLoadingError(
        StrCat("invalid token format: expected 3 or 2 parts, got: ", parts.size()));
  }
  JSONWebToken token;
  token.parseJOSE(DecodeObject(parts[0]));
  token.payload_ = DecodeObject(parts[1]);
  // The signature covers the encoded text, not the JSON: encoding the decoded parts anew could
  // give other bytes.
  token.signed_message_ = parts[0] + "." + parts[1];
  // With two parts signature_ stays empty, by which GetSignature knows an unsigned token.
  if (parts.size() == 3) token.signature_ = base64::decode_url_strict(parts[2]);
  return token;
}

void JSONWebToken::parseJOSE(const Json::Value& header) {
  const std::string name = json::getStringFromObject(header, "alg");
  const auto alg = jose::ParseAlgorithm(name);
  if (!alg) throw JWTLoadingError("Unknown JWT algorithm: " + name);
  alg_ = *alg;
  typ_ = jose::OptionalString(header, "typ");
  kid_ = jose::OptionalString(header, "kid");
  // Comes last, so an unknown "alg" is reported ahead of a bad "crit".
  CheckCriticalMembers(header);
}

const std::string& JSONWebToken::GetSignature() const {
  if (signature_.empty()) OV_THROW(kGeneric, kNone, "JWT is unsigned");
  return signature_;
}

}  // namespace orvane
