#pragma once

#include <map>
#include <string>
#include <string_view>

#include "orvane/errors.h"

namespace orvane {

// The value of a WWW-Authenticate header: Bearer error="invalid_token", realm=example
struct AuthenticateHeader {
  std::string scheme;
  std::map<std::string, std::string> parameters;
};

// Good enough for diagnostics: it takes one challenge, with at least one parameter, and knows no
// escapes.
ErrorOrResult<AuthenticateHeader> ParseAuthenticateHeader(std::string_view text);

}  // namespace orvane
