// A user's state: its life, and what it knows about devices.

#include "sigchain/user_state.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <gsl/narrow>

#include "core/exceptions.h"
#include "core/hex.h"
#include "keys/voicemail/ids.h"
#include "orvane/mail_types.h"
#include "proto/email_crypto/mail_entity.pb.h"
#include "proto/voicemail_proto/voicemail.pb.h"
#include "sigchain/link_rules.h"
#include "sigchain/spare_slots.h"

namespace orvane::user_sigchain {

using namespace sigchain_utils;

namespace {

bool is_acceptable(const v1::KID& kid, const v1::KID& current, ShouldAllowRotated allow_rotated) {
  return allow_rotated == ShouldAllowRotated::kYes || kid.kid() == current.kid();
}

void wipe_secrets(client::UserChainState& record) {
  for (auto& [generation, puk] : *record.mutable_puk_secrets()) Wipe(*puk.mutable_seed());
  for (auto& [seqno, key] : *record.mutable_escrow_device_keys()) Wipe(*key.mutable_device_key());
}

}  // namespace

State::State(const UserID& user, bool is_self) {
  state_->mutable_user_id()->set_uid(user.str());
  state_->set_is_self(is_self);
  mutable_chain_state().mutable_seqno()->set_seqno(0);
}

namespace {

// A build that does not know the lockdown history keeps it as it was through the links that it
// applies, and with it the seqno that it had then. A history left behind so lacks what those links
// did to lockdown; so may one in a record stored before that seqno was kept, which nothing dates.
// Either way the record keeps no history from then on, as a record of such a build. Such a build
// may predate vouchers too, and then keeps `vouchers_kept` set while the devices that its links
// added or approved get no voucher: nothing tells which it was, so the record keeps no vouchers
// from then on either, and owes keys as a record stored before they were kept. Nor may such a build
// have noted a rotation that came without the list of what it divulges. A read from the root learns
// all three again and builds a record that dates its history, so the record asks for one as a
// record that may lack divulged generations does: without it, a co-signature by a device of the
// chain would be judged by lockdown as it is now, which admits a device that lockdown kept out
// once it is revoked and lockdown is left.
void forget_what_an_earlier_build_left_behind(client::UserChainState& record) {
  if (!record.lockdown_history_kept() ||
      (record.has_lockdown_history_seqno() &&
       record.lockdown_history_seqno() == record.chain_state().seqno().seqno())) {
    return;
  }
  record.set_divulged_list_withheld(true);
  record.clear_vouchers_kept();
  record.clear_lockdown_history_kept();
  record.clear_lockdown_changes();
  record.clear_lockdown_approvals();
  record.clear_lockdown_history_seqno();
}

}  // namespace

// The record is copied onto the state's arena; the seeds in the one given are wiped as it goes.
State::State(client::UserChainState record) {
  take_record(record);
  wipe_secrets(record);
  forget_what_an_earlier_build_left_behind(*state_);
  cache_.init(*state_);
  reach_.init(state_->puks());
}

State::State(const std::string& serialized) : ChainStateGeneric(serialized) {
  forget_what_an_earlier_build_left_behind(*state_);
  cache_.init(*state_);
  reach_.init(state_->puks());
}

State::State(const State& other)
    : ChainStateGeneric(other), cache_(other.cache_), reach_(other.reach_) {
  Settle();
}

State::State(State&& other) noexcept {
  swap_record(other);
  std::swap(cache_, other.cache_);
  std::swap(reach_, other.reach_);
  Settle();
}

// By swapping, so that the secrets that are replaced get wiped with `other`.
State& State::operator=(State other) noexcept {
  swap_record(other);
  std::swap(cache_, other.cache_);
  std::swap(reach_, other.reach_);
  return *this;
}

State::~State() { before_record_dropped(); }

void State::before_record_dropped() { wipe_secrets(*state_); }

std::unique_ptr<State> init(const UserID& user, bool is_self, const v1::OuterLink& outer,
                            const v1::InnerLinkUserRoot& inner,
                            const v1::LinkSignatures& signatures,
                            const v1::DeviceNamePreimage* name, const EmailPreimages& emails,
                            const v1::AccountMemberDetailsPreimage* account,
                            const v1::UTCTime& time) {
  auto state = std::make_unique<State>(user, is_self);
  state->append_root(outer, inner, signatures, name, emails, account, time);
  // As the builder dates it after every link: a record without that date is read as one whose
  // history may lack links.
  state->note_lockdown_history_current();
  return state;
}

email_crypto::EntityID State::ToEmailEntityID() const {
  email_crypto::EntityID id;
  id.set_id(GetChainIden());
  id.mutable_cloud_id()->set_id(GetCloudID());
  id.set_type(static_cast<uint32_t>(wmail::EntityType::E2E_USER));
  return id;
}

voicemail_proto::VoicemailEntityID State::ToVoicemailEntityID() const {
  voicemail_proto::VoicemailEntityID id;
  id.set_id(GetChainIden());
  id.mutable_cloud_id()->set_id(GetCloudID());
  id.set_type(static_cast<uint32_t>(voicemail::EntityType::E2E_USER));
  return id;
}

const DeviceEntry* State::find_device_by_signing_kid_optional(
    const v1::KID& kid, ShouldAllowRevoked allow_revoked, ShouldAllowRotated allow_rotated) const {
  const DeviceEntry* device = entry_at(cache_.find_device_by_signing_kid(kid.kid()), allow_revoked);
  return device && is_acceptable(kid, device->keys().signing(), allow_rotated) ? device : nullptr;
}

const DeviceEntry& State::find_device_by_signing_kid(const v1::KID& kid,
                                                     ShouldAllowRevoked allow_revoked,
                                                     ShouldAllowRotated allow_rotated) const {
  const DeviceEntry* device =
      find_device_by_signing_kid_optional(kid, ShouldAllowRevoked::kYes, ShouldAllowRotated::kYes);
  if (!device) {
    OV_THROW(kDeviceNotFound, kNone, "device not found with kid: ", hexEncode(kid.kid()));
  }
  if (!device->active() && allow_revoked == ShouldAllowRevoked::kNo) {
    OV_THROW(kDeviceInactive, kNone, "device is inactive: ", hexEncode(kid.kid()));
  }
  if (!is_acceptable(kid, device->keys().signing(), allow_rotated)) {
    OV_THROW(kDeviceKeyRotated, kNone, "device key has been rotated: ", hexEncode(kid.kid()));
  }
  return *device;
}

const DeviceEntry* State::find_device_by_encryption_kid_optional(
    const v1::KID& kid, ShouldAllowRevoked allow_revoked, ShouldAllowRotated allow_rotated) const {
  const DeviceEntry* device =
      entry_at(cache_.find_device_by_encryption_kid(kid.kid()), allow_revoked);
  return device && is_acceptable(kid, device->keys().encryption(), allow_rotated) ? device
                                                                                  : nullptr;
}

const DeviceEntry* State::find_device_by_id_optional(const OVDeviceID& id,
                                                     ShouldAllowRevoked allow_revoked) const {
  return device_with_id(id.str(), allow_revoked);
}

const DeviceEntry* State::device_with_id(const std::string& id,
                                         ShouldAllowRevoked allow_revoked) const {
  return entry_at(cache_.find_device_by_id(id), allow_revoked);
}

const DeviceEntry& State::find_device_by_id(const OVDeviceID& id,
                                            ShouldAllowRevoked allow_revoked) const {
  return find_device_by_id_bytes(id.str(), allow_revoked);
}

const DeviceEntry& State::find_device_by_device_id(const v1::DeviceID& id,
                                                   ShouldAllowRevoked allow_revoked) const {
  return find_device_by_id_bytes(id.device_id(), allow_revoked);
}

const DeviceEntry& State::find_device_by_id_bytes(const std::string& id,
                                                  ShouldAllowRevoked allow_revoked) const {
  const DeviceEntry* device = device_with_id(id, ShouldAllowRevoked::kYes);
  if (!device) {
    OV_THROW(kDeviceNotFound, kNone, "sigchain device not found with id: ", hexEncode(id));
  }
  if (allow_revoked == ShouldAllowRevoked::kNo) require_device_active(*device);
  return *device;
}

const DeviceEntry& State::latest_device() const {
  const DeviceEntry* device = entry_at(cache_.max_device_seqno(), ShouldAllowRevoked::kYes);
  if (!device) OV_THROW(kDeviceNotFound, kNone, "device not found");
  return *device;
}

uint64_t State::max_active_device_seqno() const { return cache_.max_active_device_seqno(); }

uint32_t State::GetDeviceNameVersionOrZero(const std::string& name) const {
  const auto found = state_->device_name_versions().find(name);
  return found == state_->device_name_versions().end() ? 0 : found->second.version();
}

const DeviceEntry* State::entry_at(std::optional<uint64_t> seqno,
                                   ShouldAllowRevoked allow_revoked) const {
  const auto found = seqno ? state_->devices().find(*seqno) : state_->devices().end();
  if (found == state_->devices().end()) return nullptr;
  return found->second.active() || allow_revoked == ShouldAllowRevoked::kYes
             ? up_to_date(&found->second)
             : nullptr;
}

uint64_t State::class_of(const DeviceEntry& device) const {
  if (!cache_.has_unwritten_classes()) return approval_class(device);
  return cache_.approval_class(device.seqno().seqno());
}

const DeviceEntry* State::up_to_date(const DeviceEntry* device) const {
  if (!cache_.has_unwritten_classes()) return device;
  const uint64_t current = cache_.approval_class(device->seqno().seqno());
  if (device->approved_by().seqno() != current) {
    // Only while links are being applied, by the one thread that applies them.
    const_cast<DeviceEntry*>(device)->mutable_approved_by()->set_seqno(current);
  }
  return device;
}

void State::bring_record_up_to_date() const {
  if (cache_.has_unwritten_classes() || reach_.has_changes()) const_cast<State*>(this)->Settle();
}

uint64_t State::approval_class(const v1::DeviceID& id) const {
  return class_of(find_device_by_device_id(id, ShouldAllowRevoked::kYes));
}

bool State::has_reviewed(const DeviceEntry& reviewer, const DeviceEntry& reviewed) {
  return approval_class(reviewer) >= approval_class(reviewed);
}

bool State::has_reviewed(const v1::DeviceID& reviewer, const v1::DeviceID& reviewed) const {
  return approval_class(reviewer) >= approval_class(reviewed);
}

bool State::is_stable(const DeviceEntry& device) const {
  return class_of(device) >= class_of(latest_device());
}

bool State::is_stable(const v1::DeviceID& id) const {
  return is_stable(find_device_by_device_id(id, ShouldAllowRevoked::kYes));
}

uint32_t State::GetApprovalClassCount() const {
  return gsl::narrow<uint32_t>(cache_.active_class_count());
}

std::optional<uint64_t> State::LockdownModeApprovalClass() const {
  const uint64_t admitted = state_->lockdown_mode_approval_class().seqno();
  return admitted == 0 ? std::nullopt : std::optional(admitted);
}

bool State::IsLockdownApproved(const DeviceEntry& device) const {
  return class_of(device) == LockdownModeApprovalClass().value_or(0);
}

std::optional<bool> State::lockdown_admitted_between(const DeviceEntry& device, uint64_t from,
                                                     std::optional<uint64_t> until) const {
  if (!state_->lockdown_history_kept()) return std::nullopt;
  const auto& changes = state_->lockdown_changes();
  const auto next = std::upper_bound(changes.begin(), changes.end(), from);
  // The first change entered lockdown, the next left it, and so on.
  if ((next - changes.begin()) % 2 == 0) return true;
  const uint64_t entered = *std::prev(next);
  const uint64_t added = device.seqno().seqno();
  if (added < entered) {
    // Lockdown is entered only while every active device is of one class, and it admits that one.
    // A device revoked before then was of no class that it admitted.
    return device.active() ||
           (device.has_revoking_link() && device.revoking_link().seqno() > entered);
  }
  // In lockdown only an approval by a device that it admits changes classes, and each takes every
  // device added before it, or by it, into the admitted class. The device must be taken in before
  // lockdown is left: a device that is neither approved nor revoked keeps it from being left.
  constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
  const uint64_t left = next == changes.end() ? kNever : *next;
  const uint64_t end = std::max(until.value_or(kNever), from == kNever ? kNever : from + 1);
  const auto& approvals = state_->lockdown_approvals();
  const auto approval = std::lower_bound(approvals.begin(), approvals.end(), added);
  return approval != approvals.end() && *approval < std::min(left, end);
}

void State::note_lockdown_history_current() {
  if (state_->lockdown_history_kept()) state_->set_lockdown_history_seqno(GetSeqno());
}

void State::note_lockdown_approval(const v1::Seqno& link) {
  if (state_->lockdown_history_kept() && IsLockdownEnabled()) {
    state_->add_lockdown_approvals(link.seqno());
  }
}

bool State::lockdown_admits(const DeviceEntry& device) const {
  return !IsLockdownEnabled() || IsLockdownApproved(device);
}

std::optional<DeviceEntry> State::GetActiveEscrowDevice() const {
  const uint64_t seqno = state_->escrow_device_seqno().seqno();
  if (seqno == 0) return std::nullopt;
  // Found, not read whole: whoever watches each link asks this of each device that is added.
  if (const DeviceEntry* device = entry_at(seqno, ShouldAllowRevoked::kYes)) return *device;
  return ProtoAt(GetDevices(), seqno, __func__);
}

std::optional<UserID> State::GetActiveEscrowAdminUserID() const {
  const std::optional<DeviceEntry> device = GetActiveEscrowDevice();
  if (!device) return std::nullopt;
  const GroupMember admin = GroupMemberFromProto(device->escrow_admin());
  if (admin.type != GroupMemberType::USER) return std::nullopt;
  return UserID(admin.id);
}

std::optional<DeviceKey> State::GetEscrowDeviceKey(uint64_t device_seqno) const {
  const auto found = state_->escrow_device_keys().find(device_seqno);
  if (found == state_->escrow_device_keys().end()) return std::nullopt;
  return DeviceKey::Parse(found->second.device_key());
}

std::optional<std::pair<DeviceEntry, std::optional<DeviceKey>>> State::GetEscrowAdminDeviceAndKey(
    const GroupMember& admin) const {
  // Every action of an administrator on a user in escrow asks this; the index answers it whatever
  // the number of devices that the server added to the chain.
  const std::optional<uint64_t> newest = cache_.newest_escrow_device_of(admin);
  if (!newest) return std::nullopt;
  return std::pair(ProtoAt(GetDevices(), *newest, __func__), GetEscrowDeviceKey(*newest));
}

void State::SetEscrowDeviceKey(uint64_t device_seqno, const client::EscrowDeviceKeySeed& key) {
  forget_escrow_device_key(device_seqno);
  (*state_->mutable_escrow_device_keys())[device_seqno] = key;
}

void State::forget_escrow_device_key(uint64_t device_seqno) {
  auto& keys = *state_->mutable_escrow_device_keys();
  if (const auto found = keys.find(device_seqno); found != keys.end()) {
    Wipe(*found->second.mutable_device_key());
    keys.erase(found);
  }
}

bool is_valid_device_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxIdentifierSize;
}

bool is_pqc_device(const DeviceEntry& device) { return device.keys().has_pq_public_key_hash(); }

std::string getPQPublicKeyHashFromKeyBag(const v1::KeyBag& keys) {
  return spare::kDevicePQKeyHash.get(keys.spare_fields());
}

client::SigchainDevicePublicKeys keybag_to_device_public_keys(const v1::KeyBag& keys) {
  client::SigchainDevicePublicKeys result;
  write_device_public_keys(keys, result);
  return result;
}

void write_device_public_keys(const v1::KeyBag& keys, client::SigchainDevicePublicKeys& empty) {
  *empty.mutable_signing() = keys.signing();
  *empty.mutable_encryption() = keys.encryption();
  if (std::string hash = getPQPublicKeyHashFromKeyBag(keys); !hash.empty()) {
    empty.set_pq_public_key_hash(std::move(hash));
  }
}

std::optional<wexabox::encryption::asymmetric::PublicKey> State::findDeviceEncryptionKey(
    const DeviceEntry& device, const v1::KID& kid) const {
  const auto has_key = [&] {
    if (device.keys().encryption().kid() == kid.kid()) return true;
    const std::optional<int> earlier =
        cache_.find_earlier_encryption_key(device.seqno().seqno(), kid.kid());
    return earlier && *earlier < device.previous_keys_size() &&
           device.previous_keys(*earlier).encryption().kid() == kid.kid();
  };
  if (!has_key()) return std::nullopt;
  return wexabox::encryption::asymmetric::PublicKey::from_string(kid.kid());
}

}  // namespace orvane::user_sigchain
