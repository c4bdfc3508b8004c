// The verified state of a user's chain: devices, per-user keys (PUKs), addresses and account.
//
// Approval classes. A device that adds itself starts a class of its own, named by its seqno. An
// approval merges all newer classes into the approver's. A device has reviewed those whose class is
// not newer than its own, is stable when it has reviewed the newest device, and can read every PUK
// generation made since its class began. In lockdown mode one class alone receives new generations.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "keys/device_key.h"
#include "keys/puk.h"
#include "keys/puk_public_half.h"
#include "orvane/errors.h"
#include "orvane/identity.h"
#include "orvane/ids.h"
#include "proto/client/user_state.pb.h"
#include "proto/orvaned/v1/user_links.pb.h"
#include "sigchain/account_chain.h"
#include "sigchain/chain_state.h"
#include "sigchain/email_chain.h"
#include "sigchain/link_signatures.h"
#include "sigchain/puk_reach.h"
#include "sigchain/user_index.h"

namespace email_crypto {
class EntityID;
}
namespace voicemail_proto {
class VoicemailEntityID;
}

namespace orvane::user_sigchain {

using DeviceEntry = client::UserSigchainDeviceEntry;
using DeviceIDs = Repeated<v1::DeviceID>;
using EmailPreimages = Repeated<v1::EmailDetailsPreimage>;
using sigchain_utils::EASignatureAndTailCheck;

enum class ShouldAllowRevoked : bool { kNo, kYes };
enum class ShouldAllowRotated : bool { kNo, kYes };

// A seed that came out of a box and yields the keys that the chain advertises for its generation.
struct unboxedSeed {
  ~unboxedSeed() { Wipe(*seed.mutable_seed()); }

  client::PerUserKeyFull seed;
  std::optional<v1::PerUserKeyPQPart> pq_part;  // complete, for a post-quantum seed
};

// Pointers and references that a state hands out are good until it is changed or destroyed.
class State final : public sigchain_utils::ChainStateGeneric<client::UserChainState> {
 public:
  State() = default;
  // An empty chain. On the signed-in user's own chain no device name may be withheld.
  State(const UserID& user, bool is_self);
  explicit State(client::UserChainState record);
  explicit State(const std::string& serialized);
  // A copy's record is up to date, and it defers nothing.
  State(const State& other);
  State(State&& other) noexcept;
  State& operator=(State other) noexcept;
  // Wipes the seeds and escrow device keys.
  ~State() override;

  State Clone() const { return *this; }

  // While one lives, what approvals change, the class of each device and how far each generation
  // reaches, is written into the record only when it ends, at Settle(), or when the record is next
  // read whole: an update that approves many times then rewrites each entry once, not at every
  // approval. Until then the checks of further links read both from the cache, and the finders
  // bring the class of each entry that they hand out up to date, so that whoever watches a link
  // finds the state as applying the links one at a time leaves it. A watcher that reads the record
  // whole after every link pays for that itself.
  //
  // They nest, so that a load of many pages, each an update, writes the record once: the outermost
  // one writes it as it ends.
  class DeferredRecord {
   public:
    explicit DeferredRecord(State& state) : state_(state) { ++state_.deferring_; }
    ~DeferredRecord() {
      if (--state_.deferring_ == 0) state_.Settle();
    }
    DeferredRecord(const DeferredRecord&) = delete;
    DeferredRecord& operator=(const DeferredRecord&) = delete;

   private:
    State& state_;
  };
  // Brings the record up to date with what was deferred.
  void Settle() {
    cache_.write_classes(*state_->mutable_devices());
    reach_.write_to(*state_->mutable_puks());
  }

  ChainType GetChainType() const override { return ChainType::USER; }
  LinkType GetRootLinkType() const override { return LinkType::USER_ROOT; }
  std::string GetChainIden() const override { return state_->user_id().uid(); }
  // The same, uncopied.
  const std::string& UserIDString() const { return state_->user_id().uid(); }

  email_crypto::EntityID ToEmailEntityID() const;
  voicemail_proto::VoicemailEntityID ToVoicemailEntityID() const;

  // Links. Each verifies one link and applies it, or throws and changes nothing. A null preimage is
  // a value that was withheld; `time` is what the server claims.

  void append_root(const v1::OuterLink& fetched, const v1::InnerLinkUserRoot& inner,
                   const v1::LinkSignatures& signatures, const v1::DeviceNamePreimage* name,
                   const EmailPreimages& emails, const v1::AccountMemberDetailsPreimage* account,
                   const v1::UTCTime& time);
  void append_device_add(const v1::OuterLink& fetched, const v1::InnerLinkDeviceAdd& inner,
                         const v1::LinkSignatures& signatures, const v1::DeviceNamePreimage* name,
                         const v1::UTCTime& time);
  EASignatureAndTailCheck append_device_approve(const v1::OuterLink& fetched,
                                                const v1::InnerLinkDeviceApprove& inner,
                                                const v1::LinkSignatures& signatures,
                                                const v1::UTCTime& time);
  EASignatureAndTailCheck append_device_revoke(const v1::OuterLink& fetched,
                                               const v1::InnerLinkDeviceRevoke& inner,
                                               const v1::LinkSignatures& signatures,
                                               const v1::UTCTime& time);
  EASignatureAndTailCheck append_device_rotate(const v1::OuterLink& fetched,
                                               const v1::InnerLinkDeviceRotate& inner,
                                               const v1::LinkSignatures& signatures,
                                               const v1::UTCTime& time);
  EASignatureAndTailCheck append_device_add_and_approve(
      const v1::OuterLink& fetched, const v1::InnerLinkDeviceAddAndApprove& inner,
      const v1::LinkSignatures& signatures, const v1::DeviceNamePreimage* name,
      const v1::UTCTime& time);
  void append_device_rename(const v1::OuterLink& fetched, const v1::InnerLinkDeviceRename& inner,
                            const v1::LinkSignatures& signatures,
                            const v1::DeviceNamePreimage* name);
  void append_set_lockdown(const v1::OuterLink& fetched, const v1::InnerLinkSetLockdown& inner,
                           const v1::LinkSignatures& signatures);
  EASignatureAndTailCheck append_puk_rotate(const v1::OuterLink& fetched,
                                            const v1::InnerLinkPerUserKeyRotate& inner,
                                            const v1::LinkSignatures& signatures,
                                            const v1::DivulgedSeedPreimage* divulged);
  void append_email_change(const v1::OuterLink& fetched, const v1::InnerLinkEmailChange& inner,
                           const EmailPreimages& emails, const v1::UTCTime& time);
  void append_account_change(const v1::OuterLink& fetched, const v1::InnerLinkAccountChange& inner,
                             const v1::AccountMemberDetailsPreimage* account,
                             const v1::UTCTime& time);
  // Notes, after each link that is applied here, of whatever type, that the lockdown history has
  // taken it in, where the record keeps one.
  void note_lockdown_history_current();

  // Devices. The `_optional` finders return null where the others throw.

  // Every device ever added, by the seqno of the link that added it.
  const google::protobuf::Map<uint64_t, DeviceEntry>& GetDevices() const {
    bring_record_up_to_date();
    return state_->devices();
  }
  const DeviceEntry* find_device_by_signing_kid_optional(const v1::KID& kid, ShouldAllowRevoked,
                                                         ShouldAllowRotated) const;
  const DeviceEntry& find_device_by_signing_kid(const v1::KID& kid, ShouldAllowRevoked,
                                                ShouldAllowRotated) const;
  const DeviceEntry* find_device_by_encryption_kid_optional(const v1::KID& kid, ShouldAllowRevoked,
                                                            ShouldAllowRotated) const;
  const DeviceEntry* find_device_by_id_optional(const OVDeviceID& id, ShouldAllowRevoked) const;
  const DeviceEntry& find_device_by_id(const OVDeviceID& id, ShouldAllowRevoked) const;
  const DeviceEntry& find_device_by_device_id(const v1::DeviceID& id, ShouldAllowRevoked) const;
  // The seqno of the link from which the signing key `kid` of `device` speaks for the user no
  // more: the one that rotated it away, or else the one that revoked the device. None for the key
  // of an active device that is current, and for a key that the record cannot date.
  std::optional<uint64_t> signing_key_retired_at(const DeviceEntry& device,
                                                 const v1::KID& kid) const;
  // The current or an earlier encryption key of `device`, if it is `kid`.
  std::optional<wexabox::encryption::asymmetric::PublicKey> findDeviceEncryptionKey(
      const DeviceEntry& device, const v1::KID& kid) const;
  // Calls `visit` with each active device, in the order they were added, without walking the
  // revoked ones: those are the server's to add, as many as it likes.
  template <typename Visit>
  void ForEachActiveDevice(Visit&& visit) const {
    for (const uint64_t seqno : cache_.active_devices())
      visit(*up_to_date(&state_->devices().at(seqno)));
  }
  // The device added last, even if it has been revoked.
  const DeviceEntry& latest_device() const;
  uint64_t max_active_device_seqno() const;
  uint32_t GetDeviceNameVersionOrZero(const std::string& name) const;
  bool MissingAnyDeviceNames() const { return state_->missing_device_names(); }

  // Approval classes and lockdown. Revoked devices are found too.

  // The class that the entry holds: exact for an entry that a finder of the state handed out, as
  // long as the state is not changed.
  static uint64_t approval_class(const DeviceEntry& device) { return device.approved_by().seqno(); }
  uint64_t approval_class(const v1::DeviceID& id) const;
  static bool has_reviewed(const DeviceEntry& reviewer, const DeviceEntry& reviewed);
  bool has_reviewed(const v1::DeviceID& reviewer, const v1::DeviceID& reviewed) const;
  bool is_stable(const DeviceEntry& device) const;
  bool is_stable(const v1::DeviceID& id) const;
  // Among active devices. More than one means that some device waits for approval.
  uint32_t GetApprovalClassCount() const;
  bool IsLockdownEnabled() const { return LockdownModeApprovalClass().has_value(); }
  std::optional<uint64_t> LockdownModeApprovalClass() const;
  bool IsLockdownApproved(const DeviceEntry& device) const;
  // Whether lockdown admitted `device` as the links stood at some point from the link at `from` on,
  // and before the link at `until` where that is given and later: lockdown was off then, or the
  // device was of the class that it admitted. A few lookups, whatever the chain holds. None where
  // the record keeps no lockdown history, as one stored before it was kept.
  std::optional<bool> lockdown_admitted_between(const DeviceEntry& device, uint64_t from,
                                                std::optional<uint64_t> until) const;

  // Escrow devices.

  std::optional<DeviceEntry> GetActiveEscrowDevice() const;
  // The administrator of the active escrow device, if that is a user.
  std::optional<UserID> GetActiveEscrowAdminUserID() const;
  std::optional<DeviceKey> GetEscrowDeviceKey(uint64_t device_seqno) const;
  // The newest device, active or not, that names `admin`, and its key if that has been unboxed.
  std::optional<std::pair<DeviceEntry, std::optional<DeviceKey>>> GetEscrowAdminDeviceAndKey(
      const GroupMember& admin) const;

  // Per-user keys. Generations count from 1.

  uint32_t GetNumPUKs() const { return static_cast<uint32_t>(state_->puks_size()); }
  // The seqno of the link that made `generation`, if the chain has it.
  std::optional<uint64_t> GetPUKSeqno(uint32_t generation) const {
    if (generation == 0 || generation > GetNumPUKs()) return std::nullopt;
    return state_->puks(static_cast<int>(generation - 1)).seqno().seqno();
  }
  uint32_t GetNextPUKGeneration() const { return GetNumPUKs() + 1; }
  std::vector<PUKPublicHalf> GetPUKs() const;
  std::optional<PUKPublicHalf> GetLatestPUKPublicHalf() const;
  // Nothing beyond the latest generation; throws for generation 0.
  std::optional<PUKPublicHalf> GetPUKPublicHalf(uint32_t generation) const;
  // Nothing unless the seed has been unboxed.
  std::optional<PUK> GetPUKWithSeed(uint32_t generation) const;
  std::set<uint32_t> GetPUKWithSeedGenerations() const;
  // Whether this device holds a seed or an escrow device key of the user: secrets that the server
  // boxed once and may never box again.
  bool HoldsSecretKeys() const {
    return !state_->puk_secrets().empty() || !state_->escrow_device_keys().empty();
  }
  const v1::KeyGenerationBatch& GetDivulgedKeyGenerations() const {
    return state_->divulged_key_gens();
  }
  // Whether some rotation that this state applied committed to divulging generations but came
  // without the list: the generations above may then lack some that the user divulged. Only a state
  // built again from the root, to which the server reveals every list, is without it.
  bool DivulgedListWithheld() const { return state_->divulged_list_withheld(); }
  // The oldest generation that the device added at `seqno` can read.
  std::optional<PUKPublicHalf> GetEarliestAccessiblePUK(uint64_t seqno) const;
  std::optional<uint32_t> GetEarliestAccessiblePUKGeneration(uint64_t seqno) const;
  // Whether a device revoked after `generation` was made could hold it: it could read that
  // generation when it was revoked. Throws for a generation that the chain does not have. A record
  // stored before revocations were dated answers as if those revocations had not been.
  bool MayBeHeldByRevokedDevice(uint32_t generation) const;
  // Whether that answer is exact: false for such a record in which some device was revoked.
  bool RevocationsDated() const { return cache_.revocations_dated(); }
  // Whether the state holds the seed of every generation that the active device should read: none
  // while lockdown keeps it out, as nothing made since it came was boxed for it.
  bool HasAccessiblePUKs(const OVDeviceID& id) const;
  // The same for a device of this state that the caller has already found active.
  bool HasAccessiblePUKs(const DeviceEntry& device) const;
  // The oldest of those generations whose seed the state lacks. Costs the same however many
  // generations the chain has.
  std::optional<uint32_t> FirstMissingAccessiblePUK(const DeviceEntry& device) const;
  // Those generations, oldest first. Throws if a seed is missing.
  std::vector<PUK> GetAccessiblePUKs(const OVDeviceID& id, ShouldAllowRevoked) const;
  // Those of them whose seeds the state holds, oldest first: what the device can hand on. The
  // server may add a generation that it boxes for nobody, which no device can pass on; the loader
  // reports such a lack. The generations lacked, oldest first, go to `lacking` where it is given.
  std::vector<PUK> GetHeldAccessiblePUKs(const OVDeviceID& id, ShouldAllowRevoked,
                                         std::vector<uint32_t>* lacking = nullptr) const;
  // Whether `device` should have been sent a box of `generation`, one of those it should read, so
  // that lacking it means the boxes have not come yet rather than that nobody was ever boxed it.
  // A device of the user's boxes each generation that it makes for every device entitled to it,
  // and each approval hands the approver's history on. So a generation is owed where its maker
  // was the user's:
  // - the maker is active now and of the device's class or an older one; or
  // - the device's own side vouched for the maker, revoked since or not: the maker is this device,
  //   the device that added and approved it (or, in turn, the one that added that one), or a
  //   device that one of these approved, or that a device so vouched for approved, while it was
  //   active.
  // The server cannot sign as such a maker, so it cannot make a key of its own look owed; it can
  // keep the boxes back, which delays what needs them. A maker whose standing rests only on its
  // own approval of this device's class, or that the device has not reviewed, vouches for nothing
  // once revoked: its key is not owed. Nor is a post-quantum generation to a device that had no
  // post-quantum key when the generation was boxed for it (as it was made, or, for one older than
  // the device, at the approval that handed it on, from an approver that was owed it in turn), a
  // generation to a device that lockdown keeps out, or one made before records kept their maker. A
  // record stored before vouchers were kept knows only the first rule, and owes a post-quantum
  // generation older than the device only where every key that the device has had, from the one
  // it was added with to the one it has now, was post-quantum. A maker left out a device whose
  // post-quantum key the server kept from it: that generation is owed all the same, and never
  // comes.
  bool IsOwedPUK(const DeviceEntry& device, uint32_t generation) const;
  // Those of `generations` that are owed to `device`, in their order: asked together, they cost
  // what asking of one does, once for the chain and then a little for each.
  std::vector<uint32_t> OwedPUKs(const DeviceEntry& device,
                                 const std::vector<uint32_t>& generations) const;
  // What the device hands on when it approves a device or gives its history to a new key: the
  // generations it should read and holds. One that it is owed and lacks fails as transient, so
  // that nothing goes out without it; one that is not owed is left out, as nobody can give it.
  std::vector<PUK> GetPUKsToHandOn(const OVDeviceID& id) const;

  // When a link must, may or cannot bring a new generation. `signer` is null when no device of the
  // chain signs the link; `revoked` are the devices that the link revokes.

  bool ShouldHaveLatestPUK(const DeviceEntry& device) const;
  bool ShouldTriggerPUKRotate(const DeviceEntry* signer, LinkType type,
                              const DeviceIDs& revoked) const;
  bool CanIntroduceNewPuk(const DeviceEntry* signer, LinkType type, const DeviceIDs& revoked,
                          bool allow_self_revoke) const;
  bool PUKRotateMustBeDeferred(const DeviceEntry* signer, const DeviceIDs& revoked,
                               LinkType type) const;

  // Key material that travels beside the chain, accepted only if it matches what the chain
  // advertises. None of these throws, and a refusal changes nothing.

  // Opens `box` with the one of `keys` that it is addressed to. Only reads the state.
  ErrorOrResult<unboxedSeed> unbox_puk_seed(const std::vector<DeviceKey>& keys,
                                            const v1::UserKeyBox& box) const;
  Status save_puk_seed(const unboxedSeed& unboxed);
  // Seeds and escrow device keys that `earlier`, a state of the same user, holds and this one
  // lacks, for generations and devices whose keys this chain advertises exactly as `earlier` did:
  // `earlier` checked each against those keys when it saved it. Also the generations that
  // `earlier` saw divulged, where this chain applied `earlier`'s tail: an answer may have hidden
  // the list that a rotation divulges. Asking costs no copy.
  bool LacksKeysHeldBy(const State& earlier) const;
  // Takes them in. A seed or key of a generation or device that differs, or that this chain
  // lacks, stays out.
  void KeepKeysHeldBy(const State& earlier);
  Status add_device_pq_pub_key(const v1::Kyber768PublicKey& key);
  Status add_pq_part(const v1::PerUserKeyPQPart& part);
  // Whether adding would change the state, or the refusal that adding would give. They only read,
  // so that a load can tell without a copy of the state that all it was sent is held already.
  ErrorOrResult<bool> adds_device_pq_pub_key(const v1::Kyber768PublicKey& key) const;
  ErrorOrResult<bool> adds_pq_part(const v1::PerUserKeyPQPart& part) const;

  // Addresses. The current set is that of the latest link that set any; its first is the primary.

  // These throw on an empty chain.
  const client::LocalEmailDetails& get_email_details() const;
  const client::LocalSingleEmailDetails* get_single_email_details(
      const email_sigchain::EmailIden& iden, bool include_unverified) const;
  // Empty until the address's own chain has confirmed it.
  std::string get_primary_email() const;
  bool is_primary_email_known() const;
  bool has_new_email(uint64_t seqno) const;

  const Repeated<client::LocalEmailDetails>& get_historical_email_details() const {
    return state_->local_email_details();
  }
  // Whether the current set has that address.
  bool set_email_verified(const email_sigchain::EmailIden& iden);
  void reset_email_details_verified();
  // Forgets the addresses of the current set; their commitments stay.
  void clear_recent_email_details();
  // Moves the addresses of the current set aside, unconfirmed, where nothing reads them but
  // `take_back_recent_email_details`: a later load that brings the address's chain checks them
  // without reading this chain again from its root. Their commitments stay.
  void set_aside_recent_email_details();
  // Whether the current set's primary address waits aside for its chain.
  bool primary_email_set_aside() const;
  // Puts the addresses set aside back, not confirmed, for the caller to check against the chain.
  void take_back_recent_email_details();
  // The same for a copy of the current set, so that the claim can be checked before this chain is
  // copied for it.
  static void take_back(Repeated<client::LocalSingleEmailDetails>& emails);

  // Account membership.

  const client::LocalAccountMemberDetails& get_account_member_details() const {
    return state_->local_account_member_details();
  }
  const std::string& get_account_id() const;
  bool has_new_account(uint64_t seqno) const;
  void clear_account_member_details(const std::optional<v1::Seqno>& seqno = std::nullopt);
  // As for the addresses: the membership is moved aside until a load brings the account's chain,
  // and only a membership set aside at the link that made the current one is taken back.
  void set_aside_account_member_details();
  bool account_member_details_set_aside() const;
  void take_back_account_member_details();
  // The same for a copy of the details, which must have been set aside.
  static void take_back(client::LocalAccountMemberDetails& local);

  // Whether the chain of the primary address, or of the account, confirms what this chain claims.
  // Null, or an address chain that names no address, means that there is no such chain. With
  // `strict` a contradiction throws.
  bool check_email_sc(const email_sigchain::State* email, bool strict) const;
  bool check_account_sc(const account_sigchain::State* account, bool strict) const;
  // The same for what this chain claims once what waits aside is taken back: the current set of
  // addresses, or the account's id.
  bool check_email_sc(const Repeated<client::LocalSingleEmailDetails>& emails,
                      const email_sigchain::State* email, bool strict) const;
  bool check_account_sc(const std::string& account_id, const account_sigchain::State* account,
                        bool strict) const;

  // What a load learns outside this chain and stores with it. The caller has verified it.

  void SetEscrowDeviceKey(uint64_t device_seqno, const client::EscrowDeviceKeySeed& key);
  client::UserEscrowAdminState& MutableEscrowAdminState() { return *state_->mutable_ea(); }
  client::OtherChains& MutableOtherChains() { return *state_->mutable_other_chains(); }

 private:
  // The checks that links share. The header that it returns is good until the next link.
  template <typename Inner>
  const v1::OuterLink& check_signed_link(const v1::OuterLink& fetched, const Inner& inner,
                                         LinkType type, const v1::LinkSignatures& signatures,
                                         const sigchain_utils::RequiredSignatures& required);
  void check_inner_link_base(const v1::OuterLink& outer, const v1::UserInnerLinkBase& base,
                             LinkType type, const v1::LinkSignatures& signatures,
                             const sigchain_utils::RequiredSignatures& required) const;
  void check_inner_link_base_unsigned(const v1::UserInnerLinkBase& base, LinkType type) const;
  const DeviceEntry& find_signer(const v1::UserInnerLinkBase& base) const;
  // The finders by id, for an id as links and the record hold it: a revocation names its devices
  // so, and looking them up makes no copy.
  const DeviceEntry* device_with_id(const std::string& id, ShouldAllowRevoked) const;
  const DeviceEntry& find_device_by_id_bytes(const std::string& id, ShouldAllowRevoked) const;
  void check_name_is_present(std::string_view operation, std::string_view link_name,
                             const v1::Commitment& commitment,
                             const v1::DeviceNamePreimage* name) const;
  void check_new_device_name_version(const v1::DeviceNamePreimage* name,
                                     const v1::DeviceType& type) const;
  void check_new_device_id(const v1::DeviceID& id) const;
  void check_key_bag(const v1::KeyBag& keys) const;
  void check_device_revokes(const DeviceIDs& ids, bool must_be_non_empty,
                            const v1::DeviceID* own_device, std::string_view link_name) const;
  EASignatureAndTailCheck check_new_escrow_device(
      const v1::InnerLinkDeviceAddAndApprove& inner) const;
  void check_puk(const v1::PerUserKey& puk) const;
  // Returns whether the link leaves a rotation pending.
  bool check_puk_rotation(const v1::UserInnerLinkBase& base, const v1::PerUserKey* puk,
                          LinkType type, const DeviceIDs& revoked) const;
  void check_divulged_generations(const v1::InnerLinkPerUserKeyRotate& inner,
                                  const v1::DivulgedSeedPreimage& divulged,
                                  const v1::Seqno& seqno) const;
  Status check_pq_part_for_duplicate_keys(const v1::PerUserKeyPQPart& part, uint64_t seqno) const;
  // Where a fetched key belongs: the device, and -1 for its current keys or the index of its
  // earlier ones.
  struct PQKeyPlace {
    uint64_t device_seqno;
    int keys;
  };
  ErrorOrResult<PQKeyPlace> place_of_device_pq_pub_key(const v1::Kyber768PublicKey& key) const;
  // A fetched part that passed every check, with its hashes filled, and the index of its key.
  struct CheckedPQPart {
    v1::PerUserKeyPQPart part;
    int index;
  };
  ErrorOrResult<CheckedPQPart> check_pq_part(const v1::PerUserKeyPQPart& fetched) const;
  // The device's class as the links applied so far leave it, while the record may lag.
  uint64_t class_of(const DeviceEntry& device) const;
  // The entry, its class brought up to date where the record lags. Writes only then: a state that
  // is read, and never changed, by many threads at once holds nothing deferred.
  const DeviceEntry* up_to_date(const DeviceEntry* device) const;
  const DeviceEntry* entry_at(std::optional<uint64_t> seqno, ShouldAllowRevoked) const;
  void bring_record_up_to_date() const override;
  // Wipes the seeds and escrow keys that the record holds.
  void before_record_dropped() override;
  // Lockdown is off, or the device is of the class that it admits.
  bool lockdown_admits(const DeviceEntry& device) const;
  // Keeps, where the record keeps the lockdown history, an approval made at `link` in lockdown.
  void note_lockdown_approval(const v1::Seqno& link);

  // The changes that links share. They run only after a link has passed every check.
  // The empty entry, in place in the record, of the device that the link at `seqno` adds. Once its
  // caller has filled it, add_device names and indexes it.
  DeviceEntry& new_device_entry(const v1::Seqno& seqno, bool names_escrow_admin);
  void add_device(DeviceEntry& device, const v1::DeviceNamePreimage* name);
  void update_device_key_mapping(const v1::Seqno& link, const DeviceEntry& device);
  // Whoever gives the device new keys must index them.
  DeviceEntry& mutable_device(const DeviceEntry& device);
  void set_device_name(DeviceEntry& device, const v1::DeviceNamePreimage* name);
  // `link` is the seqno of the link that revokes them.
  void revoke_devices(const DeviceIDs& ids, const v1::Seqno& link, const v1::UTCTime& time);
  // `link` is where it no longer holds new generations: `revoking_link`, or the next one.
  void set_device_revoked(DeviceEntry& device, const v1::Seqno& revoking_link,
                          const v1::Seqno& link, const v1::UTCTime& time);
  // The device added at `approver`, of class `approved`, approves every newer class at `link`.
  void approve_newer_devices(uint64_t approved, uint64_t approver, uint64_t newest_reader,
                             const v1::Seqno& link);
  void set_voucher(DeviceEntry& device, uint64_t voucher, const v1::Seqno& link);
  // What IsOwedPUK has found out about one device, kept for the next generation asked of it: a
  // hand-on asks of every generation that it lacks, and each answer must not walk again the
  // devices, or read again the keys, that an earlier one did.
  struct OwedSearch {
    explicit OwedSearch(const DeviceEntry& device) : device(device) {}
    const DeviceEntry& device;
    // Where the device's side begins; null where the walk up to it failed.
    std::optional<const DeviceEntry*> origin;
    // For each device whose way up was walked: the latest link on its way to the origin, or
    // nothing where the way does not end there.
    std::unordered_map<uint64_t, std::optional<uint64_t>> since;
    // For each device that was rotated, the links that rotated it, in order.
    std::optional<std::unordered_map<uint64_t, std::vector<uint64_t>>> rotations;
    // Along the device's way up, each time the lowest device reached on it falls: that device, and
    // whether every device whose history handed a generation down from it to this one, at the link
    // that did, had a post-quantum key then. Kept in the order walked, so the seqnos fall.
    struct Reached {
      uint64_t seqno;
      const DeviceEntry* device;
      bool pq_all_the_way;
    };
    std::optional<std::vector<Reached>> reached;
  };
  bool is_owed_puk(OwedSearch& search, uint32_t generation) const;
  // Whether the side of the device vouched for the device added at `maker`, revoked since or not
  // (see IsOwedPUK). False where the record does not keep vouchers.
  bool side_vouched_for(OwedSearch& search, uint64_t maker) const;
  // Whether a post-quantum generation made at `made` reaches the device: each box that hands it
  // down to the device, from one that was there when it was made, is for a post-quantum key.
  bool pq_boxes_reach(OwedSearch& search, uint64_t made) const;
  // Whether `device` had a post-quantum key when the link at `seqno` was applied, or when it was
  // added, if that came later.
  bool had_pq_key_at(OwedSearch& search, const DeviceEntry& device, uint64_t seqno) const;
  // The device whose link makes a generation: its seqno and its approval class at the link.
  struct PUKMaker {
    uint64_t seqno;
    uint64_t approval_class;
  };
  PUKMaker maker_of(const DeviceEntry& signer) const {
    return {signer.seqno().seqno(), class_of(signer)};
  }
  void update_puks(const v1::PerUserKey& puk, const v1::Seqno& seqno, PUKMaker maker);
  void settle_puk_rotation(const v1::PerUserKey* puk, const v1::Seqno& seqno, bool pending,
                           std::optional<PUKMaker> maker);
  void forget_escrow_device_key(uint64_t device_seqno);
  void update_divulged_generations(const v1::KeyGenerationBatch& generations);
  bool keeps_divulged_of(const State& earlier) const;
  void update_email_details(const v1::Seqno& seqno, const v1::UTCTime& time,
                            const Repeated<v1::Commitment>& commitments,
                            const EmailPreimages& preimages);
  void update_account_member_details(const v1::Seqno& seqno, const v1::UTCTime& time,
                                     const v1::AccountMemberDetails& details);

  MemoryCache cache_;
  PUKReach reach_;
  int deferring_ = 0;
  // The completed header of the link being appended. Kept from link to link, its parts and
  // buffers are reused; never copied with the state, and nothing reads it between links.
  v1::OuterLink header_;
};

// A new state that holds only the given root link.
std::unique_ptr<State> init(const UserID& user, bool is_self, const v1::OuterLink& outer,
                            const v1::InnerLinkUserRoot& inner,
                            const v1::LinkSignatures& signatures,
                            const v1::DeviceNamePreimage* name, const EmailPreimages& emails,
                            const v1::AccountMemberDetailsPreimage* account,
                            const v1::UTCTime& time);

// The label that a signature in `role` on a user link of `type` covers. Throws when such a link has
// no such signature.
std::string_view get_context_string(SigType role, LinkType type);

bool is_valid_device_name(std::string_view name);
bool is_pqc_device(const DeviceEntry& device);
// Empty for a device without a post-quantum key.
std::string getPQPublicKeyHashFromKeyBag(const v1::KeyBag& keys);
client::SigchainDevicePublicKeys keybag_to_device_public_keys(const v1::KeyBag& keys);
// The same, written into an empty message, such as a part of the record.
void write_device_public_keys(const v1::KeyBag& keys, client::SigchainDevicePublicKeys& empty);

}  // namespace orvane::user_sigchain
