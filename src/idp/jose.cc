/*
 * Maps algorithm names to the enum and reads string members that may be absent.
 */
#include "idp/jose.h"

#include <algorithm>
#include <array>

namespace orvane::jose {

std::optional<Algorithm> ParseAlgorithm(std::string_view name) {
  constexpr std::array<std::string_view, 9> kNames = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                                      "PS512", "ES256", "ES384", "ES512"};
  const auto found = std::ranges::find(kNames, name);
  if (found == kNames.end()) return std::nullopt;
  // kNames has to follow the order of the enum: "PS256" is found at 3, RS256 is 1, and 4 is PS256.
  return static_cast<Algorithm>(static_cast<int>(Algorithm::RS256) + (found - kNames.begin()));
}

std::string OptionalString(const Json::Value& object, const std::string& name) {
  return object.isMember(name) ? json::getStringFromObject(object, name) : "";
}

}  // namespace orvane::jose
