/*
 * Presents one loaded user to the mail code as an entity, with or without secrets. The builders at
 * the end take the latest public keys straight from the user and attach a provider, which later
 * answers lookups of signing keys and seeds from that same user. Seeds asked for by key id go
 * through a cache guarded by a mutex; the other seed getters go to the user on each call.
 */
#include "user/email_keys.h"

#include <memory>

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "core/proto_values.h"
#include "proto/email_crypto/mail_entity.pb.h"
#include "user/key_types.h"

namespace orvane {
namespace {

using wmail::KeyValidity;

// `generation` is that of the device's current key, or of one of its previous ones.
wmail::DeviceSigningPublicKey signingKey(const User::Device& device, uint32_t generation) {
  const bool is_current = generation == device.key_generation();
  // Generations count from 1 and previous keys from index 0: with a current generation of 3,
  // generation 1 reads index 0, generation 2 reads index 1, and 3 reads the device's own keys.
  // Callers keep `generation` between 1 and the current one, as the subtraction is unsigned and
  // would wrap at 0.
  const client::SigchainDevicePublicKeys& keys =
      is_current ? device.keys() : ProtoAt(device.previous_keys(), generation - 1, __func__);
  const KeyValidity if_active = is_current ? KeyValidity::CURRENT_KEY : KeyValidity::ROTATED_KEY;
  // Revocation outranks age: even the latest key of an inactive device is reported as
  // REVOKED_DEVICE.
  return {FromProto(device.device_id()), generation,
          wexabox::signing::PublicKey::from_string(keys.signing().kid()),
          device.active() ? if_active : KeyValidity::REVOKED_DEVICE};
}

// Both are empty if the user has no usable latest key; `kyber768` is set only beside `x25519`,
// with the same generation and type.
struct PublicKeys {
  std::optional<wmail::EmailX25519PublicKey> x25519;
  std::optional<wmail::EmailKyber768PublicKey> kyber768;
};

PublicKeys latestPublicKeys(const User& user) {
  PublicKeys keys;
  if (const auto half = user.GetLatestPUKPublicHalf(/*allow_stranded=*/false)) {
    const wmail::KeyType type = EmailKeyTypeOf(*half);
    keys.x25519.emplace(half->EmailEncryptionKey(), half->Generation(), type);
    if (half->IsPQ()) keys.kyber768.emplace(half->PQEmailEncryptionKey(), half->Generation(), type);
  }
  return keys;
}

wmail::EmailKeysProviderPtr providerFor(const UserPtr& user, User::MaxDismissed max_dismissed) {
  // Each entity gets a provider of its own, so its seed cache starts empty.
  return std::make_shared<const UserEmailKeysProvider>(user, max_dismissed);
}

}  // namespace

std::optional<wmail::DeviceSigningPublicKey> UserEmailKeysProvider::get_signing_key_by_kid(
    const email_crypto::SigningKID& kid) const {
  // Revoked devices are included, so that their keys are found and marked as revoked instead of
  // being unknown.
  const User::Device* device =
      user_->FindDeviceEntryByID(OVDeviceID(kid.device_id()), ShouldAllowRevoked::kYes);
  const uint32_t generation = kid.kid().key_generation();
  // The generation comes from the key id that was asked for, so it is checked before signingKey
  // turns it into an index.
  if (!device || generation == 0 || generation > device->key_generation()) return std::nullopt;
  return signingKey(*device, generation);
}

std::vector<wmail::DeviceSigningPublicKey> UserEmailKeysProvider::get_all_signing_keys() const {
  std::vector<wmail::DeviceSigningPublicKey> keys;
  for (const User::Device& device : user_->GetAllDevices()) {
    for (uint32_t generation = 1; generation <= device.key_generation(); ++generation) {
      keys.push_back(signingKey(device, generation));
    }
  }
  return keys;
}

std::optional<wmail::EmailSeed> UserEmailKeysProvider::get_latest_seed() const {
  const std::optional<PUK> puk = user_->GetLatestPUKWithSeed(/*allow_stranded=*/false);
  if (!puk) return std::nullopt;
  return puk->GetEmailPUK();
}

std::optional<wmail::EmailSeed> UserEmailKeysProvider::get_seed_by_kid(
    const email_crypto::EmailKID& kid,
    const std::optional<email_crypto::EmailKID>& alternative) const {
  const std::optional<PUKPublicHalf> half = user_->GetPUKPublicHalf(kid.key_generation());
  if (!half) return std::nullopt;
  wmail::EmailSeed seed = seedOf(*half);
  const bool is_named = seed.equals(kid) || (alternative && seed.equals(*alternative));
  // Only a readable seed can be compared with the ids. One that is readable but matches neither is
  // withheld, while an unreadable one is returned unmatched, since it carries the reason.
  if (seed.is_valid() && !is_named) return std::nullopt;
  return seed;
}

wmail::EmailSeed UserEmailKeysProvider::seedOf(const PUKPublicHalf& half) const {
  // Held while the seed is worked out, so threads that ask for one generation at once do the work
  // once. If that work throws, nothing is stored and the next call tries again.
  const std::lock_guard lock(mutex_);
  const auto found = seeds_.find(half.Generation());
  if (found != seeds_.end()) return found->second;
  return seeds_.emplace(half.Generation(), user_->getEmailSeed(half, max_dismissed_)).first->second;
}

bool UserEmailKeysProvider::has_seed_generation(uint32_t generation) const {
  return user_->GetPUKWithSeed(generation).has_value();
}

std::vector<wmail::EmailSeed> UserEmailKeysProvider::get_all_seeds() const {
  return user_->getEmailSeeds(/*only_valid=*/false, max_dismissed_);
}

std::vector<wmail::EmailSeed> UserEmailKeysProvider::get_valid_seeds() const {
  return user_->getEmailSeeds(/*only_valid=*/true, max_dismissed_);
}

v1::KeyGenerationBatch UserEmailKeysProvider::get_divulged_key_gens() const {
  return user_->GetDivulgedKeyGenerations();
}

wmail::EmailEntity UserToEmailEntity(const ContextPtr&, const UserPtr& user,
                                     const NormalizedWmailAddress& address,
                                     const std::optional<FingerprintAndCtime>& fingerprint,
                                     bool is_delegate) {
  const PublicKeys keys = latestPublicKeys(*user);
  return wmail::EmailEntity(providerFor(user, std::nullopt), address, user->ToEmailEntityID(),
                            keys.x25519, keys.kyber768, user->GetSeqno(), user->Adn(), fingerprint,
                            is_delegate);
}

wmail::EmailEntityWithSecrets UserToEmailEntityWithSecrets(
    const ContextPtr& ctx, const UserPtr& user, const NormalizedWmailAddress& address,
    const std::optional<FingerprintAndCtime>& fingerprint) {
  // Checked first, because latestPublicKeys reports a missing key by leaving it empty, not by an
  // error.
  if (user->IsStranded()) OV_THROW(kGeneric, kUserKeys, "User is stranded, cannot get latest PUK.");
  const PublicKeys keys = latestPublicKeys(*user);

  const OVDeviceID device_id = user->GCtx()->GetOVDeviceID();
  const User::Device* device = user->FindDeviceEntryByID(device_id, ShouldAllowRevoked::kYes);
  if (!device) OV_THROW(kGeneric, kUserKeys, "Current device is not provisioned.");
  // The generation comes from the loaded user and the key pair from `ctx`, so both must describe
  // the same device key.
  const wmail::DeviceSigningKeyPair signer(device_id, device->key_generation(),
                                           ctx->GetDeviceKey().GetSigningKeyPair(),
                                           KeyValidity::CURRENT_KEY);

  // Unlike for a correspondent, the provider is given the dismissed seqno, which it passes on
  // whenever it has the user work out seeds by id or in bulk.
  return wmail::EmailEntityWithSecrets(
      providerFor(user, user->GetSigchainInboxMaxSeqnoDismissed(ctx)), address,
      user->ToEmailEntityID(), keys.x25519, keys.kyber768, signer, user->GetSeqno(), user->Adn(),
      fingerprint);
}

}  // namespace orvane
