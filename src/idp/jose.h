// What JSON Web Keys and Tokens have in common: the signature algorithms and the errors.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/exceptions.h"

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
