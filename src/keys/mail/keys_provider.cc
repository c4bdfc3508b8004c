#include "keys/mail/keys_provider.h"

#include "core/exceptions.h"
#include "crypto/woof_hasher.h"

namespace orvane::wmail {

std::vector<EmailSeed> IEmailKeysProvider::get_valid_seeds() const {
  std::vector<EmailSeed> seeds = get_all_seeds();
  std::erase_if(seeds, [](const EmailSeed& seed) { return !seed.is_valid(); });
  return seeds;
}

StaticEmailKeysProvider::StaticEmailKeysProvider(std::vector<DeviceSigningPublicKey> signing_keys,
                                                 std::vector<EmailSeed> seeds,
                                                 orvaned::v1::KeyGenerationBatch divulged)
    : signing_keys_(std::move(signing_keys)),
      seeds_(std::move(seeds)),
      divulged_(std::move(divulged)) {
  for (size_t i = 0; i < seeds_.size(); ++i) {
    const EmailSeed& seed = seeds_[i];
    if (!seed_position_by_kid_.emplace(ToString(woofSha256(seed.get_kid())), i).second) {
      throw ClientException(ErrorCode::kGeneric,
                            "attempt to emplace more than once in a container");
    }
    if (seed.is_valid()) readable_generations_.insert(seed.get_key_generation());
  }
}

std::optional<DeviceSigningPublicKey> StaticEmailKeysProvider::get_signing_key_by_kid(
    const email_crypto::SigningKID& kid) const {
  for (const DeviceSigningPublicKey& key : signing_keys_) {
    if (key.equals(kid)) return key;
  }
  return std::nullopt;
}

std::optional<EmailSeed> StaticEmailKeysProvider::get_latest_seed() const {
  if (seeds_.empty()) return std::nullopt;
  return seeds_.back();
}

std::optional<EmailSeed> StaticEmailKeysProvider::get_seed_by_kid(
    const email_crypto::EmailKID& kid,
    const std::optional<email_crypto::EmailKID>& fallback) const {
  // As seeds compare key ids: fields that this version does not know name no other key.
  const auto position = seed_position_by_kid_.find(ToString(woofSha256(kid)));
  if (position != seed_position_by_kid_.end()) return seeds_[position->second];
  return fallback ? get_seed_by_kid(*fallback, std::nullopt) : std::nullopt;
}

}  // namespace orvane::wmail
