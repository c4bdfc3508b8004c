#pragma once

#include <optional>
#include <variant>

#include "core/key_access_error.h"
#include "keys/secret_key_seed.h"

namespace orvane {

// The seed of a generation, or the reason why this device cannot read it. Holding and listing such
// a generation is no error; the reason is thrown at whoever asks for key material.
class SeedOrError {
 public:
  explicit SeedOrError(const SecretKeySeedBase& seed) : content_(seed) {}
  explicit SeedOrError(const KeyAccessError& error) : content_(error) {}

  bool is_valid() const { return std::holds_alternative<SecretKeySeedBase>(content_); }
  std::optional<KeyAccessError> get_error() const;

  // These throw the KeyAccessError, if that is what is held.
  const SecretKeySeedBase& get_seed_or_throw() const;
  void throw_if_invalid() const { get_seed_or_throw(); }

 private:
  std::variant<SecretKeySeedBase, KeyAccessError> content_;
};

}  // namespace orvane
