#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "idp/jose.h"

namespace orvane {

// A token in its compact form, taken apart but not verified. Its claims are to be had only from the
// JSONWebKey that verifies it.
class JSONWebToken {
 public:
  // Throws JWTLoadingError, and the errors of Base64 and JSON.
  static JSONWebToken LoadJWT(std::string_view text);

  jose::Algorithm alg() const { return alg_; }
  // Empty if the header has none.
  const std::string& typ() const { return typ_; }
  const std::string& kid() const { return kid_; }

  // The header and the payload, exactly as they arrived.
  const std::string& GetSignedMessage() const { return signed_message_; }
  // Throws ClientException for an unsigned token.
  const std::string& GetSignature() const;

 private:
  friend class JSONWebKey;

  void parseJOSE(const Json::Value& header);

  std::string typ_;
  jose::Algorithm alg_ = jose::Algorithm::kUnspecified;
  std::string kid_;
  std::string signature_;
  std::string signed_message_;
  Json::Value payload_;
};

}  // namespace orvane
