#pragma once

#include <cstddef>
#include <cstdint>
#include <gsl/pointers>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "keys/mail/seed.h"
#include "keys/mail/signing_keys.h"
#include "proto/email_crypto/mail_entity.pb.h"
#include "proto/orvaned/v1/sigchain_types.pb.h"

namespace orvane::wmail {

// Where a mail entity finds its signing keys and seeds. Entities on several threads share one
// provider, so every operation must be safe to call concurrently. A seed that is returned may hold
// an error in place of key material.
class IEmailKeysProvider {
 public:
  virtual ~IEmailKeysProvider() = default;

  virtual std::optional<DeviceSigningPublicKey> get_signing_key_by_kid(
      const email_crypto::SigningKID& kid) const = 0;
  virtual std::vector<DeviceSigningPublicKey> get_all_signing_keys() const = 0;

  virtual std::optional<EmailSeed> get_latest_seed() const = 0;
  // The seed that `kid` names or, failing that, the one that `fallback` names.
  virtual std::optional<EmailSeed> get_seed_by_kid(
      const email_crypto::EmailKID& kid,
      const std::optional<email_crypto::EmailKID>& fallback) const = 0;
  // Whether a seed of the generation can be read.
  virtual bool has_seed_generation(uint32_t generation) const = 0;
  virtual std::vector<EmailSeed> get_all_seeds() const = 0;
  // Those of get_all_seeds() that can be read, in order.
  virtual std::vector<EmailSeed> get_valid_seeds() const;

  // The generations whose seeds the user has handed to the server.
  virtual orvaned::v1::KeyGenerationBatch get_divulged_key_gens() const = 0;
};

using EmailKeysProviderPtr = gsl::not_null<std::shared_ptr<const IEmailKeysProvider>>;

// A provider over fixed lists.
class StaticEmailKeysProvider : public IEmailKeysProvider {
 public:
  // The last seed is the latest. Throws ClientException if two seeds have one key id.
  explicit StaticEmailKeysProvider(std::vector<DeviceSigningPublicKey> signing_keys,
                                   std::vector<EmailSeed> seeds = {},
                                   orvaned::v1::KeyGenerationBatch divulged = {});

  std::optional<DeviceSigningPublicKey> get_signing_key_by_kid(
      const email_crypto::SigningKID& kid) const override;
  std::vector<DeviceSigningPublicKey> get_all_signing_keys() const override {
    return signing_keys_;
  }

  std::optional<EmailSeed> get_latest_seed() const override;
  // Key ids match by their serialized bytes: one that lacks a field or has more finds nothing.
  std::optional<EmailSeed> get_seed_by_kid(
      const email_crypto::EmailKID& kid,
      const std::optional<email_crypto::EmailKID>& fallback) const override;
  bool has_seed_generation(uint32_t generation) const override {
    return readable_generations_.contains(generation);
  }
  std::vector<EmailSeed> get_all_seeds() const override { return seeds_; }

  orvaned::v1::KeyGenerationBatch get_divulged_key_gens() const override { return divulged_; }

 private:
  std::vector<DeviceSigningPublicKey> signing_keys_;
  std::vector<EmailSeed> seeds_;
  std::unordered_map<std::string, size_t> seed_position_by_kid_;
  std::unordered_set<uint32_t> readable_generations_;
  orvaned::v1::KeyGenerationBatch divulged_;
};

}  // namespace orvane::wmail
