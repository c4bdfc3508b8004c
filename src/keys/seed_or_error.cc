/*
 * Looks up the variant by alternative, so asking for the one that is not held gives null instead
 * of throwing.
 */
#include "keys/seed_or_error.h"

namespace orvane {

std::optional<KeyAccessError> SeedOrError::get_error() const {
  if (const auto* error = std::get_if<KeyAccessError>(&content_)) return *error;
  return std::nullopt;
}

const SecretKeySeedBase& SeedOrError::get_seed_or_throw() const {
  if (const auto* seed = std::get_if<SecretKeySeedBase>(&content_)) return *seed;
  // The fallback is reached only when the variant is valueless and holds neither alternative.
  throw get_error().value_or(KeyAccessError(ErrorCode::kGeneric, "no key and no error present"));
}

}  // namespace orvane
