/*
 * Turns a loaded user into a voicemail recipient: an ID with up to two public keys and, for the
 * variant with secrets, a provider that looks up seeds. Both conversions build the same Recipient,
 * so their public keys come from the latest PUK. Lookups by key ID go through a cache by
 * generation under a mutex; the other getters ask the user each time.
 */
#include "user/voicemail_keys.h"

#include <memory>

#include "core/exceptions.h"
#include "proto/voicemail_proto/voicemail.pb.h"
#include "user/key_types.h"

namespace orvane {
namespace {

// Both keys stay empty without a usable latest PUK, and the Kyber key also if that PUK is not
// post-quantum; the ID is set regardless.
struct Recipient {
  explicit Recipient(const User& user)
      : id(voicemail::EntityType::E2E_USER, user.GetUserID().str(), user.GetCloudID()) {
    const auto half = user.GetLatestPUKPublicHalf(/*allow_stranded=*/false);
    if (!half) return;
    constexpr auto kSlot = SigchainAppKeyIndex::VOICEMAIL;
    const voicemail::KeyType type = VoicemailKeyTypeOf(*half);
    x25519.emplace(half->ApplicationEncryptionKey(kSlot), half->Generation(), type);
    if (half->IsPQ()) {
      kyber768.emplace(half->PQApplicationEncryptionKey(kSlot), half->Generation(), type);
    }
  }

  voicemail::EntityID id;
  std::optional<voicemail::X25519PublicKey> x25519;
  std::optional<voicemail::VoicemailKyber768PublicKey> kyber768;
};

}  // namespace

std::optional<voicemail::Seed> UserVoicemailKeysProvider::get_latest_seed() const {
  // No seed gives an empty result here, whereas get_seed_by_kid hands back a seed that holds the
  // reason.
  if (!user_->GetLatestPUKWithSeed(/*allow_stranded=*/false)) return std::nullopt;
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a key with its seed has its public half
  return user_->getVoicemailSeed(user_->GetLatestPUKPublicHalf(/*allow_stranded=*/false).value(),
                                 max_dismissed_);
}

std::optional<voicemail::Seed> UserVoicemailKeysProvider::get_seed_by_kid(
    const voicemail_proto::VoicemailKID& kid,
    const std::optional<voicemail_proto::VoicemailKID>& alternative) const {
  const std::optional<PUKPublicHalf> half = user_->GetPUKPublicHalf(kid.key_generation());
  if (!half) return std::nullopt;
  voicemail::Seed seed = seedOf(*half);
  const bool is_named = seed.equals(kid) || (alternative && seed.equals(*alternative));
  // The generation alone does not select a readable seed: it must match one of the two IDs. An
  // unreadable one passes without a match, so that the caller learns why.
  if (seed.is_valid() && !is_named) return std::nullopt;
  return seed;
}

voicemail::Seed UserVoicemailKeysProvider::seedOf(const PUKPublicHalf& half) const {
  // Held during the derivation too, so two threads that ask for one generation do the work once.
  const std::lock_guard lock(mutex_);
  const auto found = seeds_.find(half.Generation());
  if (found != seeds_.end()) return found->second;
  return seeds_.emplace(half.Generation(), user_->getVoicemailSeed(half, max_dismissed_))
      .first->second;
}

std::vector<voicemail::Seed> UserVoicemailKeysProvider::get_all_seeds() const {
  return user_->getVoicemailSeeds(/*only_valid=*/false, max_dismissed_);
}

std::vector<voicemail::Seed> UserVoicemailKeysProvider::get_valid_seeds() const {
  return user_->getVoicemailSeeds(/*only_valid=*/true, max_dismissed_);
}

voicemail::Entity UserToVoicemailEntity(const ContextPtr&, const UserPtr& user) {
  const Recipient recipient(*user);
  return voicemail::Entity(recipient.id, recipient.x25519, recipient.kyber768);
}

voicemail::EntityWithSecrets UserToVoicemailEntityWithSecrets(const ContextPtr& ctx,
                                                              const UserPtr& user) {
  if (user->IsStranded()) OV_THROW(kGeneric, kUserKeys, "User is stranded, cannot get latest PUK.");
  const Recipient recipient(*user);
  // The dismissed seqno is read once, here; the provider goes on using this value after later
  // dismissals.
  const voicemail::VoicemailKeysProviderPtr provider =
      std::make_shared<const UserVoicemailKeysProvider>(
          user, user->GetSigchainInboxMaxSeqnoDismissed(ctx));
  return voicemail::EntityWithSecrets(provider, recipient.id, recipient.x25519, recipient.kyber768);
}

}  // namespace orvane
