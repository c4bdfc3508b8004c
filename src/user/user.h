#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/key_access_error.h"
#include "core/logging.h"
#include "host/contextified.h"
#include "keys/fingerprint.h"
#include "keys/mail/seed.h"
#include "keys/voicemail/seed.h"
#include "proto/client/fwd.h"
#include "proto/orvaned/v1/fwd.h"
#include "sigchain/puk_boxer.h"
#include "sigchain/user_link_maker.h"
#include "sigchain/user_state.h"
#include "storage/account_loader.h"
#include "storage/user_loader.h"

namespace orvane {

using user_sigchain::ShouldAllowRevoked;
using user_sigchain::ShouldAllowRotated;

// The time, in seconds since the epoch, before which a revocation would make the user's history
// unreadable; 0 if no device at all would remain.
using AccessLoss = int64_t;

inline constexpr char kEscrowDeviceName[] = "Escrow device";

// No signature covers the dates that the key server gives links: one before 1970 is unknown, 0, as
// an unset one is, wherever a date of the chains is shown. `time` counts from the epoch, in
// whatever unit the caller's date has.
constexpr int64_t ShownLinkTime(int64_t time) { return time > 0 ? time : 0; }

// A user as one load found and verified them: their own chain with the seeds that this device could
// unbox, the chain of their account, and those of their addresses.
//
// A user is shared as a pointer to const and never changes, so any number of threads may read it; a
// later load makes a new one. It must not outlive its GlobalContext, whose device is the "current
// device" here. Pointers and references that it hands out last as long as it does. Times are in
// nanoseconds since the epoch.
class User : public Contextified, public LabelingLogger {
 public:
  using Device = user_sigchain::DeviceEntry;
  // Always oldest first.
  using Devices = std::vector<Device>;
  using DeviceIDs = std::vector<OVDeviceID>;
  // The seqno up to which the inbox has been dismissed, if there is an inbox.
  using MaxDismissed = std::optional<uint64_t>;
  // Shared by users that load one after another without a change to them. Null reads as none.
  using EmailChainsPtr = std::shared_ptr<const std::vector<email_sigchain::State>>;
  // When the account's chain and the address's chains were checked again without a change, where
  // their records say an earlier time.
  struct LaterChecks {
    std::optional<int64_t> account;
    std::optional<int64_t> email;
  };

  // From a state that carries the other chains within it, as a stored one does.
  User(GlobalContext* gctx, std::unique_ptr<user_sigchain::State> state,
       const client::LoadUserOutState* out_state = nullptr);
  // From separately verified chains, which are put into the state. `account` may be null; it and
  // the address's chains are shared, with the times of `later` beside them. Throws
  // CannotLoadUserException if the signed-in user's account membership was withheld.
  User(GlobalContext* gctx, std::unique_ptr<user_sigchain::State> state,
       const std::shared_ptr<const Account>& account, EmailChainsPtr email_chains,
       LaterChecks later = {});
  User(const User& other, const client::LoadUserOutState& out_state);
  // `previous` checked again at `checked_at`, when its chain had not moved: the two share the
  // state, which is not copied. The other chains are as given. The shared record still holds the
  // earlier time of the check and the earlier other chains, so it is not to be stored from this
  // user.
  User(const User& previous, int64_t checked_at, const std::shared_ptr<const Account>& account,
       EmailChainsPtr email_chains, LaterChecks later = {});

  // `user`, holding also the seeds and escrow device keys of `earlier` that its chain keeps
  // (user_sigchain::State::KeepKeysHeldBy): `user` itself where it would take none. Stands where a
  // user verified beside a load takes the place of the load's own, which may hold keys that the
  // server withheld from the other.
  static std::shared_ptr<const User> WithKeysHeldBy(std::shared_ptr<const User> user,
                                                    const User& earlier);

  // As the record of this user reads: with the time of the check, and with the other chains.
  std::unique_ptr<user_sigchain::State> CloneState() const;
  const user_sigchain::State& GetStateForCache() const { return *state_; }
  // Whether the record no longer says when the chain was checked, nor holds the other chains.
  bool SharesEarlierRecord() const { return checked_at_.has_value(); }
  const client::LoadUserOutState& GetLoadUserOutState() const { return out_state_; }
  // The one change that a user can undergo: make it before the user is shared.
  void SetIDPAttestation(const v1::SignedIDPAttestation& attestation);
  // Null if none was set.
  const v1::SignedIDPAttestation* GetUnverifiedIDPAttestation() const { return attestation_.get(); }
  // Both are empty: a user is personal data.
  std::string ToDebugString(const ContextPtr&) const { return {}; }
  std::string SigchainsCachedAtDebug(const LoadUserArg&, UtcTime) const { return {}; }

  // The chain.

  UserID GetUserID() const { return UserID(state_->GetChainIden()); }
  // The same, uncopied.
  const std::string& UserIDString() const { return state_->UserIDString(); }
  uint32_t GetCloudID() const { return state_->GetCloudID(); }
  uint64_t GetSeqno() const { return state_->GetSeqno(); }
  // Whether this is the signed-in user.
  bool Self() const { return record().is_self(); }
  int64_t CachedAt() const {
    return checked_at_.value_or(record().chain_state().cached_at().time());
  }
  // Both throw for an empty chain.
  const v1::LinkHash& TailLinkHash() const;
  int64_t TailTime() const;
  bool IsAncestor(const v1::LinkHash& link) const { return state_->HasSeenLink(link); }
  bool IsAncestor(const std::string& link_hash) const;
  // See sigchain_utils::IChainState::SeqnoOfSeenLink.
  std::optional<uint64_t> SeqnoOfLink(const v1::LinkHash& link) const {
    return state_->SeqnoOfSeenLink(link);
  }
  // Whether a chain that `arg` asks for is older than it allows.
  bool AnySigchainStale(const LoadUserArg& arg, UtcTime now) const;
  MaxDismissed GetSigchainInboxMaxSeqnoDismissed(const ContextPtr& ctx) const;

  // Devices. A finder that returns a pointer gives null where the one that returns a reference
  // throws.

  Devices GetAllDevices() const;
  Devices GetActiveDevices() const;
  Devices GetRevokedDevices() const;
  // Those that the current device has not reviewed: all, unless it is itself active.
  Devices GetDevicesToReview() const;
  // Whether the current device, having joined a chain that it set out to begin, still waits for
  // the user to review on it the devices that it found there (its inbox holds them, or is yet to
  // be given them). Until then it vouches for no device but itself: its own link took the chain
  // as the server handed it out.
  bool HasFoundDevicesToReview(const ContextPtr& ctx) const;
  // The flag of a context that carries the user's decision on every device that this device found,
  // made on the chain as it ends at `seqno`: in that context alone, the link made on that chain to
  // carry it out may bring a new key generation while they still await review.
  static std::string FoundDevicesDecidedFlag(uint64_t seqno);
  // The active devices that had been added by `seqno`.
  Devices GetDevicesWithMoreAccess(uint64_t seqno) const;
  // No device is active.
  bool IsStranded() const;
  // A revoked device may hold the latest generation: a device that could read it was revoked since
  // it was made (as by the server, which cannot bring a new one), or the latest link that had to
  // bring one did not. Later links that need no new generation change neither.
  bool NeedsPUKRotation() const;
  // Whether NeedsPUKRotation knows of every revocation; see user_sigchain::State.
  bool RevocationsDated() const;
  bool HasActiveBackupKey() const;
  // An active backup key that is not one whose text this device never showed, since the chain did
  // not show its link or nobody was shown its prompt: only such a key is one that somebody holds.
  // A recorded key whose text the context's caller holds counts too (AbandonedBackupKeys).
  bool HasHeldBackupKey(const ContextPtr& ctx) const;

  // `ids` in their order, without those of revoked devices: a link cannot revoke those again.
  DeviceIDs WithoutRevoked(const DeviceIDs& ids) const;

  // Active devices only.
  const Device& DeviceEntry(const OVDeviceID& id) const;
  const Device* FindDeviceEntryByID(const OVDeviceID& id, ShouldAllowRevoked) const;
  const Device& find_device_by_id(const OVDeviceID& id, ShouldAllowRevoked) const;
  const Device* find_device_by_id_optional(const OVDeviceID& id, ShouldAllowRevoked) const;
  const Device& find_device_by_signing_kid(const v1::KID& kid, ShouldAllowRevoked,
                                           ShouldAllowRotated) const;
  const Device& find_device_by_signing_kid(const wexabox::signing::PublicKey& key,
                                           ShouldAllowRevoked, ShouldAllowRotated) const;
  const Device* find_device_by_signing_kid_optional(const v1::KID& kid, ShouldAllowRevoked,
                                                    ShouldAllowRotated) const;
  // See user_sigchain::State::signing_key_retired_at.
  std::optional<uint64_t> SigningKeyRetiredAt(const Device& device, const v1::KID& kid) const {
    return state_->signing_key_retired_at(device, kid);
  }
  const Device* find_device_by_signing_kid_optional(const wexabox::signing::PublicKey& key,
                                                    ShouldAllowRevoked, ShouldAllowRotated) const;
  // The active device of the backup key whose signing key this is. A key of no backup key of the
  // user throws the error of a text that is no backup key (20002), as a mistyped text may be read
  // as another key; a revoked one throws 20015.
  const Device& FindBackupKeyDevice(const wexabox::signing::PublicKey& key) const;
  // Nothing unless the device is active and its key is well-formed.
  std::optional<wexabox::signing::PublicKey> GetDeviceSigningKey(const OVDeviceID& id) const;
  // Whether `kid` is the current signing key of an active device.
  bool IsActiveDeviceKey(const std::string& kid) const;

  bool ActiveDevicesArePQ(const std::set<OVDeviceID>& exempt = {}) const;
  // Whether the options ask for post-quantum keys and the active device `id` has none.
  bool DeviceNeedsPQUpgrade(const OVDeviceID& id) const;

  bool MissingAnyDeviceNames() const { return state_->MissingAnyDeviceNames(); }
  uint32_t GetDeviceNameVersionOrZero(const std::string& name) const;
  // "Laptop", then "Laptop (2)" for the second device of that name.
  static std::string FormatDeviceName(const std::string& name, uint32_t version);
  static std::string FormatDeviceName(const v1::DeviceName& name);

  // Reviews and access to history; user_state.h explains approval classes.

  bool HasReviewed(const v1::DeviceID& reviewer, const v1::DeviceID& reviewed) const;
  bool IsReviewedByAnyOf(const v1::DeviceID& reviewed,
                         const std::vector<v1::DeviceID>& reviewers) const;
  bool IsStable(const v1::DeviceID& id) const { return state_->is_stable(id); }
  bool IsStable(const OVDeviceID& id) const;
  uint32_t GetApprovalClassCount() const { return state_->GetApprovalClassCount(); }
  bool IsLockdownEnabled() const { return state_->IsLockdownEnabled(); }
  bool IsLockdownApproved(const Device& device) const { return state_->IsLockdownApproved(device); }
  // See user_sigchain::State::lockdown_admitted_between.
  std::optional<bool> LockdownAdmittedBetween(const Device& device, uint64_t from,
                                              std::optional<uint64_t> until) const {
    return state_->lockdown_admitted_between(device, from, until);
  }

  // What revoking `revoked` would lose, if anything. What only `left_out` can read counts as lost
  // already. `include_current` says that the current device, which must be active, approves the
  // remaining ones in the same link.
  std::optional<AccessLoss> ComputeAccessLossOnRevoke(const DeviceIDs& revoked,
                                                      const DeviceIDs& left_out,
                                                      bool include_current) const;
  // The devices that an approval signed with `approver` would vouch for.
  std::vector<BasicUserDeviceInfo> ComputeAccessGainOnApprove(
      const ContextPtr& ctx, const wexabox::signing::PublicKey& approver) const;

  // Devices as the host is shown them. The forms with a context ask the inbox.
  BasicUserDeviceInfo ToBasicUserDeviceInfo(const Device& device, MaxDismissed) const;
  BasicUserDeviceInfo ToBasicUserDeviceInfo(const ContextPtr& ctx, const Device& device) const;
  std::vector<BasicUserDeviceInfo> ToBasicUserDeviceInfos(const Devices& devices,
                                                          MaxDismissed) const;
  std::vector<BasicUserDeviceInfo> ToBasicUserDeviceInfos(const ContextPtr& ctx,
                                                          const Devices& devices) const;

  // Escrow.

  std::optional<Device> GetActiveEscrowDevice() const { return state_->GetActiveEscrowDevice(); }
  // The active escrow device, where the next load revokes it: it was made for someone other than
  // the member whom the loaded account names (or for anyone, where it names nobody), or the last
  // load that looked up that administrator found none to keep it for (one out of lockdown, say).
  std::optional<OVDeviceID> FormerEscrowDevice() const;
  // Runs `post` with `to_revoke` and, where the user did not name it there, the escrow device that
  // FormerEscrowDevice names. That device goes by this device's own accord, not the user's word: a
  // post that fails leaves no record of it that holds back later keys (see
  // PendingRevocation::ForgetIfFailed), while those in `to_revoke` are recorded on the user's word.
  void WithFormerEscrowDevice(
      const ContextPtr& ctx, const DeviceIDs& to_revoke,
      const std::function<void(const ContextPtr&, const DeviceIDs&)>& post) const;
  // The active escrow device, if the current device, itself active, has reviewed it: only then did
  // a device that the user approved add it, and only then is it the account's. Any device can post
  // an escrow device, the server's own too; one that nobody approved awaits review like any other.
  // While the devices that this device found on joining await review, it has reviewed none.
  std::optional<Device> GetReviewedEscrowDevice(const ContextPtr& ctx) const;
  std::optional<UserID> GetActiveEscrowAdminUserID() const;
  std::optional<std::pair<Device, std::optional<DeviceKey>>> GetEscrowAdminDeviceAndKey(
      const GroupMember& admin) const;
  // Whether the user has consented to `designated`, whose loaded user is `admin`: the reviewed
  // escrow device was made for that very chain, and for a key no older than its lockdown.
  bool MatchesDesignatedEscrowAdmin(const ContextPtr& ctx, const BasicEscrowAdminInfo& designated,
                                    const User& admin) const;
  // Whether there is a reviewed escrow device, and it was made for someone else or another chain.
  bool UnderlyingEscrowAdminChanged(const ContextPtr& ctx, const BasicEscrowAdminInfo& designated,
                                    const User& admin) const;

  // Per-user keys. Generations count from 1. A stranded user
  // has no latest key unless `allow_stranded`: nobody could read what is encrypted for it.

  uint32_t GetCurrentPUKGeneration() const { return state_->GetNumPUKs(); }
  std::optional<uint64_t> GetPUKSeqno(uint32_t generation) const {
    return state_->GetPUKSeqno(generation);
  }
  std::optional<PUKPublicHalf> GetLatestPUKPublicHalf(bool allow_stranded) const;
  // Throws for generation 0.
  std::optional<PUKPublicHalf> GetPUKPublicHalf(uint32_t generation) const;
  // Nothing unless this device holds the seed.
  std::optional<PUK> GetLatestPUKWithSeed(bool allow_stranded) const;
  std::optional<PUK> GetPUKWithSeed(uint32_t generation) const;
  // Every generation that the current device should be able to read and holds the seed of, oldest
  // first: what it can hand on. Those it should read and lacks go to `lacking` where it is given.
  std::vector<PUK> GetAccessiblePUKs(std::vector<uint32_t>* lacking = nullptr) const;
  // Those of `generations` that the current device should yet be sent a box of, in their order
  // (see State::IsOwedPUK).
  std::vector<uint32_t> OwedPUKs(const std::vector<uint32_t>& generations) const;
  bool HasAccessiblePUKs() const;
  // The same for `device`, the current device's active entry in this user's chain.
  bool HasAccessiblePUKs(const Device& device) const;
  const v1::KeyGenerationBatch& GetDivulgedKeyGenerations() const;
  // Whether the server hid from this chain the list of generations that some rotation divulges.
  bool DivulgedListWithheld() const;
  // Nothing outside lockdown mode.
  std::optional<uint32_t> GetEarliestAccessiblePUKInLockdownMode() const;
  // Whether the latest generation is post-quantum.
  bool IsPQC() const;
  PUKBoxer GetPUKBoxer() const;

  // Why `device` cannot read a generation, and which devices could change that.
  KeyAccessError ComputeResolutionError(const PUKPublicHalf& half, MaxDismissed,
                                        const OVDeviceID& device) const;
  KeyAccessError ComputeResolutionError(uint32_t generation, MaxDismissed,
                                        const OVDeviceID& device) const;
  // The seed of a generation for one application or, if this device lacks it, the reason why.
  wmail::EmailSeed getEmailSeed(const PUKPublicHalf& half, MaxDismissed) const;
  voicemail::Seed getVoicemailSeed(const PUKPublicHalf& half, MaxDismissed) const;
  // The same for every generation, or with `only_valid` for those that this device holds.
  std::vector<wmail::EmailSeed> getEmailSeeds(bool only_valid, MaxDismissed) const;
  std::vector<voicemail::Seed> getVoicemailSeeds(bool only_valid, MaxDismissed) const;

  // Addresses. One is verified when its own chain confirms that the user owns it.

  // Empty unless verified.
  std::string GetPrimaryEmail() const { return state_->get_primary_email(); }
  std::string GetSingleEmail() const { return GetPrimaryEmail(); }
  // Whether the primary address is verified, or there is none.
  bool KnownSingleEmail() const;
  // Verified or not.
  bool HasEmail(const std::string& email) const;
  // Whether the current primary address, or this one, was revealed and waits aside, unconfirmed,
  // for the address's chain. Such an address is never shown.
  bool PrimaryEmailAwaitsItsChain() const { return state_->primary_email_set_aside(); }
  bool HasEmailAwaitingItsChain(const std::string& email) const;
  const client::LocalEmailDetails& EmailDetails() const { return state_->get_email_details(); }
  const Repeated<client::LocalEmailDetails>& HistoricalEmailDetails() const;
  // The verified addresses. Throws, in the name of `caller`, if there are others and they are not
  // allowed.
  std::vector<std::string> getAllEmails(const std::string& caller, bool allow_unverified) const;
  // Null if there is no such chain.
  const email_sigchain::State* EmailChain() const;
  // Their records may say an earlier time of the check than EmailCachedAt.
  const std::vector<email_sigchain::State>& EmailChains() const;
  // When `chain`, one of EmailChains, was last checked.
  int64_t EmailCachedAt(const email_sigchain::State& chain) const {
    return later_.email.value_or(chain.Record().chain_state().cached_at().time());
  }
  // The address's chains as this user shares them, with the time of their check where the chains
  // say an earlier one.
  const EmailChainsPtr& SharedEmailChains() const { return email_chains_; }
  std::optional<int64_t> EmailCheckedAt() const { return later_.email; }
  const email_sigchain::State* EmailChain(const std::string& email) const;
  email_crypto::EntityID ToEmailEntityID() const;
  // The current public mail key. Throws if there is no per-user key.
  client::UserKeysAtSeqno ToUserKeysAtSeqno() const;

  // The account. What is not "known" was withheld or not loaded, and reads as empty.

  bool KnownAccountID() const { return AccountMemberDetails().has_account_member_details(); }
  // Whether the account was revealed and waits aside, unconfirmed, for the account's chain.
  bool AccountAwaitsItsChain() const { return state_->account_member_details_set_aside(); }
  const std::string& GetAccountID() const { return state_->get_account_id(); }
  const client::LocalAccountMemberDetails& AccountMemberDetails() const;
  // Its seqno is 0 if the user has no account or its chain was not loaded. Its record may say an
  // earlier time of the check than AccountCachedAt.
  const account_sigchain::State& AccountChain() const;
  uint64_t AccountSeqno() const { return AccountChain().GetSeqno(); }
  // When the account's chain was last checked; 0 where it was not loaded.
  int64_t AccountCachedAt() const {
    return later_.account.value_or(AccountChain().Record().chain_state().cached_at().time());
  }
  // The account as this user shares it, with the time of its check where the chain says an earlier
  // one; null where AccountSeqno is 0.
  std::shared_ptr<const Account> SharedAccount() const {
    return AccountSeqno() == 0 ? nullptr : account_;
  }
  std::optional<int64_t> AccountCheckedAt() const { return later_.account; }
  // Empty and 0 for a user who is known to have no account. Throw unless the chain is loaded.
  const v1::LinkHash& AccountTailLinkHash() const;
  int64_t AccountTailTime() const;
  int64_t AccountMinManifestVersion() const { return AccountChain().min_manifest_version(); }
  bool KnownAdn() const { return AccountChain().has_adn_details(); }
  const std::string& Adn() const { return AccountChain().get_adn(); }
  const v1::ADNDetailsForAccountChain& ADNDetailsForAccountChain() const;
  bool KnownIdp() const { return AccountChain().has_idp_details(); }
  const std::string& Idp() const;
  const v1::IDPDetailsForAccountChain& IDPDetailsForAccount() const;

  // The fingerprint covers the tails of the user's and the account's chain; both must be loaded.

  std::string GetBaseFingerprint() const;
  int64_t GetBaseFingerprintTime() const;
  FingerprintChangedInfo::Reason GetBaseFingerprintReason() const;
  FingerprintAndCtimeWithReason ComputeFingerprint() const;

  // Posting. Each operation makes the link that follows this user's tail, boxes the seeds that go
  // with it, and posts it once. It blocks, wants a worker context, and throws on any failure. The
  // link shows only in a later load.
  //
  // Where given, `sent` learns the link before it is sent (see SentLink).
  //
  // The current device signs, with the key of `ctx`, unless another is named. An approval covers
  // every device that the signer has not reviewed, except those in `to_revoke`. In the forms "from
  // the escrow device" the key of `ctx` is that device's, and `admin_key` is the device key of the
  // administrator, who co-signs.

  // The link that a post sent, known before its answer comes: the server may take a link whose
  // answer is lost, and may answer that it took one that it keeps back or replaces.
  struct SentLink {
    v1::LinkHash hash;
    uint64_t seqno = 0;  // 0 until a link is sent.
    // What its signatures cover; null until a link is sent.
    std::shared_ptr<const v1::OuterLink> header;
  };
  // Whether this chain holds that very link, with the signatures that it was sent with.
  bool Shows(const SentLink& link) const { return link.seqno != 0 && IsAncestor(link.hash); }
  // Whether this chain, the signed-in user's, holds the link that was signed, whatever signatures
  // the key server serves it with (see IUserLoader::HoldsSignedHeader). Asks the server when the
  // chain does not show the link as it was sent; a failure to ask is logged and answers false.
  bool Carries(const ContextPtr& ctx, const SentLink& link) const;

  // What an escrow device's rotation has beyond an ordinary one.
  struct RotateEscrowDeviceData {
    DeviceKey admin_key;
    user_sigchain_maker::EscrowAdminInfo admin;
    v1::UserKeyBox box;  // The new key, sealed for the administrator.
  };

  // A root is never taken back: `confirm` is handed the chain that it starts, and throws where the
  // user's loads would refuse that chain; nothing is posted then.
  using RootCheck = std::function<void(const user_sigchain::State&)>;
  void PostRoot(const ContextPtr& ctx, const DeviceInfo& info,
                const std::vector<NormalEmailDetails>& emails,
                const std::optional<v1::AccountMemberDetails>& account, bool pq,
                const RootCheck& confirm) const;
  // `before_send`, where given, is called with the link once it is made and before it is sent; a
  // throw from it sends nothing.
  using BeforeSend = std::function<void(const SentLink&)>;
  void PostDeviceAdd(const ContextPtr& ctx, const DeviceInfo& info, const DeviceIDs& to_revoke,
                     SentLink* sent = nullptr, const BeforeSend& before_send = {}) const;

  void PostDeviceApprove(const ContextPtr& ctx, const DeviceIDs& to_revoke,
                         SentLink* sent = nullptr) const;
  void PostDeviceApproveFromKey(const ContextPtr& ctx, const OVDeviceID& approver,
                                const DeviceKey& key, const DeviceIDs& to_revoke,
                                SentLink* sent = nullptr) const;
  void PostDeviceApproveFromEscrowDevice(const ContextPtr& ctx, const DeviceIDs& to_revoke,
                                         const DeviceKey& admin_key,
                                         SentLink* sent = nullptr) const;

  void PostDeviceRevoke(const ContextPtr& ctx, const DeviceIDs& to_revoke,
                        SentLink* sent = nullptr) const;
  void PostDeviceRevokeFromDevice(const ContextPtr& ctx, const OVDeviceID& revoker,
                                  const DeviceKey& key, const DeviceIDs& to_revoke,
                                  SentLink* sent = nullptr) const;
  void PostDeviceRevokeFromEscrowDevice(const ContextPtr& ctx, const DeviceIDs& to_revoke,
                                        const DeviceKey& admin_key, SentLink* sent = nullptr) const;

  // With `kwk`, the same request registers the new key and that key-wrapping key with the server.
  void PostDeviceRotate(const ContextPtr& ctx, const DeviceKey& new_key,
                        const std::optional<SecretKeySeedBase>& kwk,
                        const std::optional<RotateEscrowDeviceData>& escrow) const;
  void PostDeviceRename(const ContextPtr& ctx, const std::string& new_name,
                        SentLink* sent = nullptr) const;

  // `divulge` lists the generations whose seeds are being handed to someone else.
  void PostPUKRotate(const ContextPtr& ctx, const std::vector<uint32_t>& divulge,
                     SentLink* sent = nullptr) const;
  void PostPUKRotateFromEscrowDevice(const ContextPtr& ctx, const DeviceKey& admin_key,
                                     SentLink* sent = nullptr) const;
  // Makes up for a rotation that an earlier link had to leave out, or that this device owes since
  // it handed out seeds (OwedPUKRotation). Returns whether it posted. Posts nothing while the chain
  // ends before a rotation that the server accepted from this device (an error line says so).
  bool RotatePUKIfNeeded(const ContextPtr& ctx) const;

  // Enabling takes an active backup key.
  void PostSetLockdown(const ContextPtr& ctx, bool enable, SentLink* sent = nullptr) const;

  void PostDeviceAddAndApprove(const ContextPtr& ctx, const OVDeviceID& new_id,
                               const DeviceInfo& info, const DeviceKey& new_key,
                               const DeviceIDs& to_revoke,
                               const std::optional<user_sigchain_maker::EscrowAdminInfo>& admin,
                               const std::vector<v1::UserKeyBox>& extra_boxes,
                               SentLink* sent = nullptr) const;
  void PostBackupKey(const ContextPtr& ctx, const OVDeviceID& id, const DeviceKey& key,
                     const std::string& name, const DeviceIDs& to_revoke,
                     SentLink* sent = nullptr) const;
  // Both make a fresh key for the escrow device, and seal it for `admin_puk`.
  void PostEscrowDevice(const ContextPtr& ctx, const UserID& admin, const PUKPublicHalf& admin_puk,
                        const v1::LinkHash& admin_tail, const DeviceIDs& to_revoke,
                        SentLink* sent = nullptr) const;
  void PostEscrowDeviceRotate(const ContextPtr& ctx, const UserID& admin,
                              const PUKPublicHalf& admin_puk, const v1::LinkHash& admin_tail,
                              const DeviceKey& admin_key) const;

  // Who would be handed what this device can read, under a key of its own making.
  enum class Heir {
    kNewKeyOfThisDevice,  // a rotation of this device's key
    kEscrowDevice,        // an escrow device added, replaced or rotated
    kBackupKey,
    kAddedDevice,  // any other device that this device adds and approves
  };
  // A key without a post-quantum part is never handed a post-quantum generation: its box would undo
  // what the generation is for. Where `heir_is_pq` is false and the generations that this device
  // hands on hold a post-quantum one, throws 20017 with a message that says why and what makes a
  // key that can take them. Callers ask before they make, store or send anything.
  void RefuseClassicalHeir(std::string_view action, Heir heir, bool heir_is_pq) const;
  // Whether RefuseClassicalHeir would throw: for a caller that has other work due beside the link
  // that the refusal would stop, and so must not let it stop that work too.
  bool RefusesClassicalHeir(Heir heir, bool heir_is_pq) const {
    return classicalHeirsPQGeneration(heir, heir_is_pq).has_value();
  }
  // Whether the key that this device makes for an escrow device of `admin_puk` is post-quantum.
  bool EscrowDeviceKeyIsPQ(const PUKPublicHalf& admin_puk) const;

  // The first post-quantum generation that a classical `heir` would be handed, if any.
  std::optional<uint32_t> classicalHeirsPQGeneration(Heir heir, bool heir_is_pq) const;

  // Whether such a link by `signer` both may and should bring a new generation.
  bool link_should_include_puk(const OVDeviceID& signer, LinkType type,
                               const DeviceIDs& to_revoke) const;
  // Whether a new generation can be post-quantum: everyone who is to receive it must have such
  // keys. `exempt` are the devices that will not receive it with their present keys.
  bool ShouldMakePQPUK(const std::set<OVDeviceID>& exempt) const;

 private:
  using AdminKey = user_sigchain_maker::EscrowAdminKey;

  const client::UserChainState& record() const { return state_->Record(); }
  // Null unless the current device is an active device of this user.
  const Device* activeCurrentDevice() const;
  bool needsReview(const Device& device, const BasicUserDeviceInfo& info, MaxDismissed) const;
  uint64_t addedAtSeconds(uint64_t device_seqno, std::string_view caller) const;
  static bool wasMadeFor(const Device& escrow_device, const BasicEscrowAdminInfo& designated,
                         const User& admin);
  // False for a user without an account. Throws if that is unknown or its chain is not loaded.
  bool hasAccountTail(std::string_view caller) const;

  // `post` takes the key-server client and returns its response.
  template <typename Post>
  void post_or_throw(const ContextPtr& ctx, std::string_view name, const Post& post) const;
  user_sigchain_maker::LinkAuthor author() const;
  OVDeviceID escrowDeviceID(std::string_view caller) const;
  // The generation that such a link brings, if any. `pq` says whether it can be post-quantum.
  std::optional<PUK> newPUKFor(const ContextPtr& ctx, const OVDeviceID& signer, LinkType type,
                               const DeviceIDs& to_revoke, bool pq) const;
  // Every link that revokes devices records them first: the server may take it and keep it back.
  void recordRevocation(const ContextPtr& ctx, const DeviceIDs& to_revoke) const;
  // Throws while a device whose revocation this device sent is active and not in `to_revoke`, and
  // while the devices that this device found on joining await review (FoundDevicesDecidedFlag).
  void refuseNewKey(const ContextPtr& ctx, const DeviceIDs& to_revoke) const;
  // Throws where `boxes` give a new key to the escrow device that FormerEscrowDevice names, or to
  // any escrow device but this one while the record holds no lookup of its administrator (a
  // transient failure: a load that looks them up settles it).
  void refuseBoxToFormerAdmin(const v1::PerUserKeySeedBoxes& boxes) const;
  DeviceKey newEscrowDeviceKey(const PUKPublicHalf& admin_puk) const;
  void postDeviceApproveInner(const ContextPtr& ctx, const OVDeviceID& approver,
                              const DeviceKey& key, const DeviceIDs& to_revoke,
                              const AdminKey& admin_key, SentLink* sent) const;
  void postDeviceRevokeInner(const ContextPtr& ctx, const OVDeviceID& revoker, const DeviceKey& key,
                             const DeviceIDs& to_revoke, const AdminKey& admin_key,
                             SentLink* sent) const;
  void postPUKRotateInner(const ContextPtr& ctx, const std::vector<uint32_t>& divulge,
                          const AdminKey& admin_key, SentLink* sent) const;

  // Users that load one after another without a change to the chain share it.
  std::shared_ptr<const user_sigchain::State> state_;
  // When the chain was checked, where the record says an earlier time.
  std::optional<int64_t> checked_at_;
  // Users share the account, which may be null, and the address's chains as they share the state:
  // one whose chains were checked again without a change notes the times of those checks beside
  // them.
  std::shared_ptr<const Account> account_;
  EmailChainsPtr email_chains_;
  LaterChecks later_;
  std::shared_ptr<const v1::SignedIDPAttestation> attestation_;
  client::LoadUserOutState out_state_;
};

}  // namespace orvane
