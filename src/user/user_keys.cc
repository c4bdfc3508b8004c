// A user's per-user keys, and why this device cannot read some of them.

#include <algorithm>

#include "core/exceptions.h"
#include "core/proto_values.h"
#include "core/str_cat.h"
#include "keys/mail/public_keys.h"
#include "proto/client/inbox.pb.h"
#include "user/key_types.h"
#include "user/user.h"

namespace orvane {
namespace {

// How many devices a user is told to try an approval from.
constexpr size_t kMaxApprovers = 5;

// `seed_of` each generation or, with `only_valid`, of each that is held.
template <typename SeedOf>
auto collectSeeds(const user_sigchain::State& state, bool only_valid, SeedOf seed_of) {
  // With generations 1 to 3 on the chain and seeds held for 1 and 3, `only_valid` yields two
  // entries. Otherwise there are three, and `seed_of` decides what stands for generation 2; the
  // email and voicemail callers put an error there.
  const std::set<uint32_t> held = state.GetPUKWithSeedGenerations();
  std::vector<std::invoke_result_t<SeedOf, PUKPublicHalf>> seeds;
  seeds.reserve(state.GetNumPUKs());
  for (const PUKPublicHalf& half : state.GetPUKs()) {
    if (!only_valid || held.contains(half.Generation())) seeds.push_back(seed_of(half));
  }
  return seeds;
}

}  // namespace

std::optional<PUKPublicHalf> User::GetLatestPUKPublicHalf(bool allow_stranded) const {
  // A stranded user gets none here even if the chain has a key, unless the caller opts in.
  if (!allow_stranded && IsStranded()) return std::nullopt;
  return state_->GetLatestPUKPublicHalf();
}

std::optional<PUKPublicHalf> User::GetPUKPublicHalf(uint32_t generation) const {
  return state_->GetPUKPublicHalf(generation);
}

// None can mean a stranded user or a seed that is not held for the current generation; there is no
// fallback to an older one.
std::optional<PUK> User::GetLatestPUKWithSeed(bool allow_stranded) const {
  if (!allow_stranded && IsStranded()) return std::nullopt;
  return GetPUKWithSeed(GetCurrentPUKGeneration());
}

std::optional<PUK> User::GetPUKWithSeed(uint32_t generation) const {
  return state_->GetPUKWithSeed(generation);
}

std::vector<PUK> User::GetAccessiblePUKs(std::vector<uint32_t>* lacking) const {
  return state_->GetHeldAccessiblePUKs(GCtx()->GetOVDeviceID(), ShouldAllowRevoked::kNo, lacking);
}

std::vector<uint32_t> User::OwedPUKs(const std::vector<uint32_t>& generations) const {
  return state_->OwedPUKs(
      state_->find_device_by_id(GCtx()->GetOVDeviceID(), ShouldAllowRevoked::kNo), generations);
}

bool User::HasAccessiblePUKs() const { return state_->HasAccessiblePUKs(GCtx()->GetOVDeviceID()); }

bool User::HasAccessiblePUKs(const Device& device) const {
  return state_->HasAccessiblePUKs(device);
}

const v1::KeyGenerationBatch& User::GetDivulgedKeyGenerations() const {
  return state_->GetDivulgedKeyGenerations();
}

bool User::DivulgedListWithheld() const { return state_->DivulgedListWithheld(); }

// None if the chain gives no approval class for lockdown mode; otherwise the class picks the
// generation, whichever device asks.
std::optional<uint32_t> User::GetEarliestAccessiblePUKInLockdownMode() const {
  const std::optional<uint64_t> lockdown_class = state_->LockdownModeApprovalClass();
  if (!lockdown_class) return std::nullopt;
  return state_->GetEarliestAccessiblePUKGeneration(*lockdown_class);
}

bool User::IsPQC() const {
  // Asks the state directly, so a stranded user is judged by their latest key too. No key counts
  // as classical.
  const std::optional<PUKPublicHalf> latest = state_->GetLatestPUKPublicHalf();
  return latest && latest->IsPQ();
}

PUKBoxer User::GetPUKBoxer() const { return PUKBoxer(GCtx()->GetOVDeviceID()); }

// Says why `device_id` cannot read `half`, ruling out the cases that approval cannot mend before
// it looks for approvers. Only this device is ever told to seek approval; for another device the
// answer is escrow access or that all devices are revoked.
KeyAccessError User::ComputeResolutionError(const PUKPublicHalf& half, MaxDismissed max_dismissed,
                                            const OVDeviceID& device_id) const {
  using enum KeyAccessErrorType;
  const auto error = [&](KeyAccessErrorType type, const KeyAccessError::Approvers& approvers = {}) {
    return KeyAccessError(type, half.Generation(), half.EmailEncryptionKey().bytes(), approvers);
  };
  const bool is_current = device_id == GCtx()->GetOVDeviceID();

  // Revoked entries are searched too, so finding none means that the chain has no entry for this
  // device at all.
  const Device* device = FindDeviceEntryByID(device_id, ShouldAllowRevoked::kYes);
  if (!device) return error(is_current ? NOT_DECRYPTABLE : ALL_DEVICES_REVOKED);
  // The device should have had the key all along, so no approval would bring it.
  if (device->seqno().seqno() <= half.GetLatestSeqnoWithAccess()) {
    // If access to the key last reached link 7, a device added at link 7 or before ends here,
    // while one added at link 9 goes on to the search for approvers.
    return error(is_current ? NOT_DECRYPTABLE : NEEDS_ESCROW_ACCESS);
  }

  Devices approvers = GetDevicesWithMoreAccess(half.GetLatestSeqnoWithAccess());
  // Tested before `is_current`, so this device and any other get the same answer when nobody is
  // left to approve.
  if (approvers.empty()) return error(ALL_DEVICES_REVOKED);
  if (!is_current) return error(NEEDS_ESCROW_ACCESS);
  // Reversing before the cut keeps the end of the list: of eight approvers, the eighth down to the
  // fourth remain. The minimum stops the resize from padding a shorter list with empty devices.
  std::ranges::reverse(approvers);
  approvers.resize(std::min(approvers.size(), kMaxApprovers));
  return error(NEEDS_DEVICE_APPROVAL, ToBasicUserDeviceInfos(approvers, max_dismissed));
}

KeyAccessError User::ComputeResolutionError(uint32_t generation, MaxDismissed max_dismissed,
                                            const OVDeviceID& device) const {
  if (const std::optional<PUKPublicHalf> half = GetPUKPublicHalf(generation)) {
    return ComputeResolutionError(*half, max_dismissed, device);
  }
  // A generation that the chain lacks comes back as an error value, not an exception, so callers
  // can treat it like any other unreadable key.
  return KeyAccessError(ErrorCode::kKeyUnavailable, StrCat("Invalid key generation ", generation));
}

wmail::EmailSeed User::getEmailSeed(const PUKPublicHalf& half, MaxDismissed max_dismissed) const {
  if (const std::optional<PUK> puk = GetPUKWithSeed(half.Generation())) return puk->GetEmailPUK();
  // The error takes the place of the key, but generation and key type are still filled in, so the
  // caller can tell which seed is missing.
  return {ComputeResolutionError(half, max_dismissed, GCtx()->GetOVDeviceID()), half.Generation(),
          EmailKeyTypeOf(half)};
}

voicemail::Seed User::getVoicemailSeed(const PUKPublicHalf& half,
                                       MaxDismissed max_dismissed) const {
  if (const std::optional<PUK> puk = GetPUKWithSeed(half.Generation())) {
    // Voicemail takes its seed from the per-user key under its own application index, where email
    // uses the key's email part.
    return {puk->ApplicationSeed(SigchainAppKeyIndex::VOICEMAIL), half.Generation(),
            VoicemailKeyTypeOf(half)};
  }
  return {ComputeResolutionError(half, max_dismissed, GCtx()->GetOVDeviceID()), half.Generation(),
          VoicemailKeyTypeOf(half)};
}

std::vector<wmail::EmailSeed> User::getEmailSeeds(bool only_valid,
                                                  MaxDismissed max_dismissed) const {
  return collectSeeds(*state_, only_valid,
                      [&](const PUKPublicHalf& half) { return getEmailSeed(half, max_dismissed); });
}

std::vector<voicemail::Seed> User::getVoicemailSeeds(bool only_valid,
                                                     MaxDismissed max_dismissed) const {
  return collectSeeds(*state_, only_valid, [&](const PUKPublicHalf& half) {
    return getVoicemailSeed(half, max_dismissed);
  });
}

client::UserKeysAtSeqno User::ToUserKeysAtSeqno() const {
  // Being stranded is allowed here, so the throw below means that the chain has no per-user key at
  // all.
  const std::optional<PUKPublicHalf> latest = GetLatestPUKPublicHalf(/*allow_stranded=*/true);
  if (!latest) OV_THROW(kGeneric, kUserKeys, "GetLatestPUKPublicHalf returned none");

  client::UserKeysAtSeqno keys;
  // Without an email key the list of public keys stays empty, yet the entity, seqno and primary
  // email are still filled in.
  if (latest->HasEmailEncryptionKey()) {
    // Only the X25519 key is announced, so it has the classical type whatever the generation is.
    *keys.add_public_keys() =
        wmail::EmailX25519PublicKey(latest->EmailEncryptionKey(), latest->Generation(),
                                    wmail::KeyType::PER_USER_EMAIL_SEED)
            .to_proto();
  }
  *keys.mutable_entity_id() = ToEmailEntityID();
  *keys.mutable_seqno() = SeqnoToProto(GetSeqno());
  keys.set_primary_email(GetPrimaryEmail());
  return keys;
}

}  // namespace orvane
