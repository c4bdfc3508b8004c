#pragma once

#include <gsl/pointers>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "keys/voicemail/seed.h"

namespace orvane::voicemail {

// Where a recipient finds its seeds. Every operation must be safe to call concurrently. A seed that
// is returned may hold an error in place of key material.
class IVoicemailKeysProvider {
 public:
  virtual ~IVoicemailKeysProvider() = default;

  virtual std::optional<Seed> get_latest_seed() const = 0;
  // A seed that `kid` or `alternative` names.
  virtual std::optional<Seed> get_seed_by_kid(
      const voicemail_proto::VoicemailKID& kid,
      const std::optional<voicemail_proto::VoicemailKID>& alternative) const = 0;
  virtual std::vector<Seed> get_all_seeds() const = 0;
  // Those of get_all_seeds() that can be read, in order.
  virtual std::vector<Seed> get_valid_seeds() const;
};

using VoicemailKeysProviderPtr = gsl::not_null<std::shared_ptr<const IVoicemailKeysProvider>>;

// A provider over a fixed list, whose last seed is the latest.
class StaticVoicemailKeysProvider : public IVoicemailKeysProvider {
 public:
  explicit StaticVoicemailKeysProvider(std::vector<Seed> seeds) : seeds_(std::move(seeds)) {}

  std::optional<Seed> get_latest_seed() const override;
  std::optional<Seed> get_seed_by_kid(
      const voicemail_proto::VoicemailKID& kid,
      const std::optional<voicemail_proto::VoicemailKID>& alternative) const override;
  std::vector<Seed> get_all_seeds() const override { return seeds_; }

 private:
  std::vector<Seed> seeds_;
};

}  // namespace orvane::voicemail
