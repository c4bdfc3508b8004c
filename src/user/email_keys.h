// A loaded user as a mail entity.

#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "keys/mail/entity.h"
#include "keys/mail/entity_with_secrets.h"
#include "keys/mail/keys_provider.h"
#include "user/user.h"

namespace orvane {

// Answers from the one user that it was given; it never loads a newer one. So the seed of each
// generation, or the reason why this device cannot read it, is worked out once: the items of a
// batch that name a generation this device cannot read yet do not each go through the user's
// devices. Thread-safe.
class UserEmailKeysProvider : public wmail::IEmailKeysProvider {
 public:
  UserEmailKeysProvider(const UserPtr& user, User::MaxDismissed max_dismissed)
      : user_(user), max_dismissed_(max_dismissed) {}

  std::optional<wmail::DeviceSigningPublicKey> get_signing_key_by_kid(
      const email_crypto::SigningKID& kid) const override;
  // Every key that a device of the user has ever had.
  std::vector<wmail::DeviceSigningPublicKey> get_all_signing_keys() const override;
  std::optional<wmail::EmailSeed> get_latest_seed() const override;
  // For a generation that this device cannot read, a seed that holds the reason.
  std::optional<wmail::EmailSeed> get_seed_by_kid(
      const email_crypto::EmailKID& kid,
      const std::optional<email_crypto::EmailKID>& alternative) const override;
  bool has_seed_generation(uint32_t generation) const override;
  std::vector<wmail::EmailSeed> get_all_seeds() const override;
  std::vector<wmail::EmailSeed> get_valid_seeds() const override;
  v1::KeyGenerationBatch get_divulged_key_gens() const override;

 private:
  wmail::EmailSeed seedOf(const PUKPublicHalf& half) const;

  const UserPtr user_;
  const User::MaxDismissed max_dismissed_;
  mutable std::mutex mutex_;
  // By generation, readable or not; at most one for each generation of the user.
  mutable std::map<uint32_t, wmail::EmailSeed> seeds_;
};

// A correspondent; without keys if stranded. A post-quantum user must have been loaded with
// PUK_PQ_EMAIL. The caller has checked that `address` is the user's.
wmail::EmailEntity UserToEmailEntity(const ContextPtr& ctx, const UserPtr& user,
                                     const NormalizedWmailAddress& address,
                                     const std::optional<FingerprintAndCtime>& fingerprint,
                                     bool is_delegate);

// The signed-in user, who signs with the device key of `ctx`. Throws if the user is stranded or the
// current device is not on their chain.
wmail::EmailEntityWithSecrets UserToEmailEntityWithSecrets(
    const ContextPtr& ctx, const UserPtr& user, const NormalizedWmailAddress& address,
    const std::optional<FingerprintAndCtime>& fingerprint);

}  // namespace orvane
