// A loaded user as a recipient of voicemail.

#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "keys/voicemail/entity.h"
#include "keys/voicemail/keys_provider.h"
#include "user/user.h"

namespace orvane {

// Answers from the one user that it was given; it never loads a newer one. So the seed of each
// generation, or the reason why this device cannot read it, is worked out once, as for mail.
// Thread-safe.
class UserVoicemailKeysProvider : public voicemail::IVoicemailKeysProvider {
 public:
  UserVoicemailKeysProvider(const UserPtr& user, User::MaxDismissed max_dismissed)
      : user_(user), max_dismissed_(max_dismissed) {}

  std::optional<voicemail::Seed> get_latest_seed() const override;
  // For a generation that this device cannot read, a seed that holds the reason.
  std::optional<voicemail::Seed> get_seed_by_kid(
      const voicemail_proto::VoicemailKID& kid,
      const std::optional<voicemail_proto::VoicemailKID>& alternative) const override;
  std::vector<voicemail::Seed> get_all_seeds() const override;
  std::vector<voicemail::Seed> get_valid_seeds() const override;

 private:
  voicemail::Seed seedOf(const PUKPublicHalf& half) const;

  const UserPtr user_;
  const User::MaxDismissed max_dismissed_;
  mutable std::mutex mutex_;
  // By generation, readable or not; at most one for each generation of the user.
  mutable std::map<uint32_t, voicemail::Seed> seeds_;
};

// Without keys if the user is stranded. A post-quantum user must have been loaded with
// PUK_PQ_APPLICATION_VOICEMAIL, or hold the latest seed.
voicemail::Entity UserToVoicemailEntity(const ContextPtr& ctx, const UserPtr& user);

// Throws if the user is stranded.
voicemail::EntityWithSecrets UserToVoicemailEntityWithSecrets(const ContextPtr& ctx,
                                                              const UserPtr& user);

}  // namespace orvane
