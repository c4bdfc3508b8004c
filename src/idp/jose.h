// What JSON Web Keys and Tokens have in common: algorithms, optional members and errors.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/exceptions.h"
#include "core/json.h"

namespace orvane::jose {

// Deliberately without "none" and the shared-secret algorithms.
enum class Algorithm : int32_t {
  kUnspecified = 0,
  RS256,
  RS384,
  RS512,
  PS256,
  PS384,
  PS512,
  ES256,
  ES384,
  ES512,
};

// Case matters.
std::optional<Algorithm> ParseAlgorithm(std::string_view name);

// Empty for a member that is absent. Throws JSONGetValueException for one that is there but is not
// a string, or is empty.
std::string OptionalString(const Json::Value& object, const std::string& name);

template <ExtCode kExtCode>
class Error : public ClientException {
 public:
  explicit Error(std::string message)
      : ClientException(ErrorCode::kTransient, std::move(message), kExtCode) {}
};

}  // namespace orvane::jose

namespace orvane {

using JWKLoadingError = jose::Error<ExtCode::kJwkLoading>;
using JWKVerificationError = jose::Error<ExtCode::kJwkVerification>;
using JWTLoadingError = jose::Error<ExtCode::kJwtLoading>;

}  // namespace orvane
