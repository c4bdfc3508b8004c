// A user's devices: who they are, who has reviewed whom, and what each can read.

#include <algorithm>

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "core/proto_values.h"
#include "core/str_cat.h"
#include "crypto/crypto_exception.h"
#include "storage/sigchain_inbox.h"
#include "user/user.h"

namespace orvane {
namespace {

using Device = User::Device;
using user_sigchain::State;

// Copies the matching entries out of the state, so the list a caller gets is its own and can be
// kept or changed apart from the state. No match gives an empty list.
template <typename Predicate>
User::Devices devicesWhere(const State& state, Predicate accept) {
  User::Devices devices;
  for (const auto& [seqno, device] : state.GetDevices()) {
    if (accept(device)) devices.push_back(device);
  }
  // The order callers see, lowest seqno first, comes from this sort and does not lean on how the
  // state's container iterates.
  std::ranges::sort(devices, {}, [](const Device& device) { return device.seqno().seqno(); });
  return devices;
}

// Revoked devices never reach the predicate. With no active device the answer is false, which
// matters to callers that negate it.
template <typename Predicate>
bool anyActiveDevice(const State& state, Predicate accept) {
  return std::any_of(state.GetDevices().begin(), state.GetDevices().end(), [&](const auto& entry) {
    return entry.second.active() && accept(entry.second);
  });
}

DeviceType typeOf(const Device& device) { return parse_device_type(device.device_type().value()); }

// Puts the key's text form into the message that the state searches by, so lookups by key and by
// KID end in the same search.
v1::KID toKID(const wexabox::signing::PublicKey& key) {
  v1::KID kid;
  kid.set_kid(key.to_string());
  return kid;
}

// One before 1970 fails nothing either.
uint64_t toSeconds(const client::WTTTime& time) {
  return static_cast<uint64_t>(ShownLinkTime(ToUnixSeconds(FromProto(time.timestamp()))));
}

// Keeps a running minimum in which empty means that nothing was seen yet. From empty, the values
// 7, 3 and 9 leave 7, then 3, then 3.
void lowerTo(std::optional<uint64_t>& minimum, uint64_t value) {
  minimum = std::min(minimum.value_or(value), value);
}

}  // namespace

User::Devices User::GetAllDevices() const {
  return devicesWhere(*state_, [](const Device&) { return true; });
}

User::Devices User::GetActiveDevices() const {
  return devicesWhere(*state_, [](const Device& device) { return device.active(); });
}

User::Devices User::GetRevokedDevices() const {
  return devicesWhere(*state_, [](const Device& device) { return !device.active(); });
}

// Revoked devices are listed too if the current one has not reviewed them. Without an active
// current device there is no reviewer to go by, so the whole list comes back.
User::Devices User::GetDevicesToReview() const {
  const Device* current = activeCurrentDevice();
  return devicesWhere(*state_, [&](const Device& device) {
    return !current || !State::has_reviewed(*current, device);
  });
}

bool User::HasFoundDevicesToReview(const ContextPtr& ctx) const {
  const Device* current = activeCurrentDevice();
  // The order matters: the inbox is fetched only once it is known to exist, and only for the
  // logged-in user's own chain. The null check also guards the read of the seqno below.
  if (!current || GetUserID() != GCtx()->GetUID() || !GCtx()->HasSigchainInbox()) return false;
  const uint64_t own = current->seqno().seqno();
  const SigchainInbox::FoundLinks found = GCtx()->GetSigchainInbox()->ReadFoundLinks(ctx, own);
  // Waiting links settle it alone. A mere start counts only if an active device precedes this one:
  // with own at 5, an active device at 3 gives true, while active ones at 5 and 8 alone give
  // false.
  if (found.waiting) return true;
  // A start of the chain that joined this one and was cut short before it showed what it found.
  return found.starting && std::ranges::any_of(GetActiveDevices(), [&](const Device& device) {
           return device.seqno().seqno() < own;
         });
}

// The seqno is part of the name, so each one has its own flag: 12 gives
// "found_devices_decided-12".
std::string User::FoundDevicesDecidedFlag(uint64_t seqno) {
  return StrCat("found_devices_decided-", seqno);
}

// The bound is inclusive: for seqno 5 and active devices at 2, 5 and 9, the result holds 2 and 5.
User::Devices User::GetDevicesWithMoreAccess(uint64_t seqno) const {
  return devicesWhere(*state_, [&](const Device& device) {
    return device.active() && device.seqno().seqno() <= seqno;
  });
}

bool User::IsStranded() const { return state_->max_active_device_seqno() == 0; }

// The flag on the record is enough by itself. Otherwise the newest PUK is tested, with the count
// serving as its number. A count of 0 means there is no PUK to test, so that call is skipped.
bool User::NeedsPUKRotation() const {
  const uint32_t latest = state_->GetNumPUKs();
  return record().needs_puk_rotation() || (latest != 0 && state_->MayBeHeldByRevokedDevice(latest));
}

bool User::RevocationsDated() const { return state_->RevocationsDated(); }

bool User::HasActiveBackupKey() const {
  return anyActiveDevice(
      *state_, [](const Device& device) { return typeOf(device) == DeviceType::BACKUP_KEY; });
}

// Null stands for a current device that has no active entry in this user's state, as when another
// user's devices are looked at. Callers here must test for it before they use the result.
const Device* User::activeCurrentDevice() const {
  return FindDeviceEntryByID(GCtx()->GetOVDeviceIDAllowEmpty(), ShouldAllowRevoked::kNo);
}

User::DeviceIDs User::WithoutRevoked(const DeviceIDs& ids) const {
  DeviceIDs kept = ids;
  // Only ids known to be revoked are dropped; an id without an entry stays. The lookup has to
  // allow revoked devices, or a revoked one would look unknown and be kept.
  std::erase_if(kept, [&](const OVDeviceID& id) {
    const Device* device = FindDeviceEntryByID(id, ShouldAllowRevoked::kYes);
    return device && !device->active();
  });
  return kept;
}

const Device& User::DeviceEntry(const OVDeviceID& id) const {
  return find_device_by_id(id, ShouldAllowRevoked::kNo);
}

const Device* User::FindDeviceEntryByID(const OVDeviceID& id, ShouldAllowRevoked revoked) const {
  return find_device_by_id_optional(id, revoked);
}

const Device& User::find_device_by_id(const OVDeviceID& id, ShouldAllowRevoked revoked) const {
  return state_->find_device_by_id(id, revoked);
}

const Device* User::find_device_by_id_optional(const OVDeviceID& id,
                                               ShouldAllowRevoked revoked) const {
  return state_->find_device_by_id_optional(id, revoked);
}

const Device& User::find_device_by_signing_kid(const v1::KID& kid, ShouldAllowRevoked revoked,
                                               ShouldAllowRotated rotated) const {
  return state_->find_device_by_signing_kid(kid, revoked, rotated);
}

const Device& User::find_device_by_signing_kid(const wexabox::signing::PublicKey& key,
                                               ShouldAllowRevoked revoked,
                                               ShouldAllowRotated rotated) const {
  return find_device_by_signing_kid(toKID(key), revoked, rotated);
}

const Device* User::find_device_by_signing_kid_optional(const v1::KID& kid,
                                                        ShouldAllowRevoked revoked,
                                                        ShouldAllowRotated rotated) const {
  return state_->find_device_by_signing_kid_optional(kid, revoked, rotated);
}

const Device* User::find_device_by_signing_kid_optional(const wexabox::signing::PublicKey& key,
                                                        ShouldAllowRevoked revoked,
                                                        ShouldAllowRotated rotated) const {
  return find_device_by_signing_kid_optional(toKID(key), revoked, rotated);
}

// Searches twice. The wide search, which admits revoked devices and rotated keys, tells a wrong
// text from a key that once was valid; the strict one then decides whether it may still be used.
const Device& User::FindBackupKeyDevice(const wexabox::signing::PublicKey& key) const {
  // A text that reads as the key of a backup key that was revoked is no mistyping: the host is told
  // so (20015), rather than to ask for the text again.
  const Device* const device =
      find_device_by_signing_kid_optional(key, ShouldAllowRevoked::kYes, ShouldAllowRotated::kYes);
  // A key that belongs to this user but to another type of device is answered just like an unknown
  // one.
  if (device == nullptr || typeOf(*device) != DeviceType::BACKUP_KEY) {
    throw ClientException(ErrorCode::kInvalidBackupKey, "no backup key of this user has that text");
  }
  // A revoked or rotated backup key gets past the check above and is turned down here, with the
  // lookup's own error instead of kInvalidBackupKey.
  return find_device_by_signing_kid(key, ShouldAllowRevoked::kNo, ShouldAllowRotated::kNo);
}

// Empty covers both a device that is not active or not found and a stored key that does not parse;
// the caller cannot tell them apart.
std::optional<wexabox::signing::PublicKey> User::GetDeviceSigningKey(const OVDeviceID& id) const {
  const Device* device = FindDeviceEntryByID(id, ShouldAllowRevoked::kNo);
  if (!device) return std::nullopt;
  try {
    return wexabox::signing::PublicKey::from_string(device->keys().signing().kid());
  } catch (const wexabox::CryptoException&) {
    return std::nullopt;
  }
}

// Compares text with the signing key now in the device's entry, without parsing either side, so
// the caller must pass the same text form that the entry holds.
bool User::IsActiveDeviceKey(const std::string& kid) const {
  return anyActiveDevice(
      *state_, [&](const Device& device) { return device.keys().signing().kid() == kid; });
}

// Looks for an active device that is neither post-quantum nor exempt. A user with no active
// devices therefore yields true.
bool User::ActiveDevicesArePQ(const std::set<OVDeviceID>& exempt) const {
  return !anyActiveDevice(*state_, [&](const Device& device) {
    return !user_sigchain::is_pqc_device(device) && !exempt.contains(FromProto(device.device_id()));
  });
}

bool User::DeviceNeedsPQUpgrade(const OVDeviceID& id) const {
  // The device is looked up before the option is read, so the id must name an active device even
  // where enable_pqc is off.
  return !user_sigchain::is_pqc_device(DeviceEntry(id)) && GCtx()->GetInitAuthOptions().enable_pqc;
}

uint32_t User::GetDeviceNameVersionOrZero(const std::string& name) const {
  return state_->GetDeviceNameVersionOrZero(name);
}

// Versions 0 and 1 both show the bare name, and numbering starts with the second: "Laptop" with 2
// becomes "Laptop (2)".
std::string User::FormatDeviceName(const std::string& name, uint32_t version) {
  return version < 2 ? name : StrCat(name, " (", version, ")");
}

std::string User::FormatDeviceName(const v1::DeviceName& name) {
  return FormatDeviceName(name.name(), name.version().version());
}

bool User::HasReviewed(const v1::DeviceID& reviewer, const v1::DeviceID& reviewed) const {
  return state_->has_reviewed(reviewer, reviewed);
}

// One reviewer is enough, and an empty list of reviewers gives false.
bool User::IsReviewedByAnyOf(const v1::DeviceID& reviewed,
                             const std::vector<v1::DeviceID>& reviewers) const {
  return std::ranges::any_of(
      reviewers, [&](const v1::DeviceID& reviewer) { return HasReviewed(reviewer, reviewed); });
}

bool User::IsStable(const OVDeviceID& id) const { return IsStable(ToProto(id)); }

// Compares the lowest approval class among active devices before and after the revocation. Empty
// means that nothing is lost, 0 that no active device remains, and another value is the time from
// which history can still be read. With classes 1, 4 and 6, revoking the first moves the minimum
// from 1 to 4, so the result is when the device at seqno 4 was added.
std::optional<AccessLoss> User::ComputeAccessLossOnRevoke(const DeviceIDs& revoked,
                                                          const DeviceIDs& left_out,
                                                          bool include_current) const {
  // Looked up even if include_current is false, so the current device must be active in this
  // user's state for the call to succeed.
  const uint64_t own_class = State::approval_class(DeviceEntry(GCtx()->GetOVDeviceID()));

  // The user's history reaches as far back as the oldest approval class with an active device.
  std::optional<uint64_t> before, after;
  for (const auto& [seqno, device] : state_->GetDevices()) {
    if (!device.active()) continue;
    const OVDeviceID id = FromProto(device.device_id());
    const uint64_t approval_class = State::approval_class(device);
    // Being left out affects only the state before. Such a device still counts afterwards unless
    // it is in revoked as well.
    if (std::ranges::count(left_out, id) == 0) lowerTo(before, approval_class);
    if (std::ranges::count(revoked, id) == 0) {
      // With include_current, a remaining device counts as reaching at least as far back as the
      // current one: class 6 with an own class of 2 counts as 2. This applies even if the current
      // device is itself being revoked, but some device must remain.
      lowerTo(after, include_current ? std::min(approval_class, own_class) : approval_class);
    }
  }

  // Two empty minimums are equal as well, so that case reports no loss and not 0.
  if (before == after) return std::nullopt;
  return after ? static_cast<AccessLoss>(addedAtSeconds(*after, __func__)) : 0;
}

// The approver must be the present signing key of an active device. Unlike GetDevicesToReview,
// this leaves out revoked devices, since approving adds access only for active ones.
std::vector<BasicUserDeviceInfo> User::ComputeAccessGainOnApprove(
    const ContextPtr& ctx, const wexabox::signing::PublicKey& approver) const {
  const Device& reviewer =
      find_device_by_signing_kid(approver, ShouldAllowRevoked::kNo, ShouldAllowRotated::kNo);
  const auto awaits_review = [&](const Device& device) {
    return device.active() && !State::has_reviewed(reviewer, device);
  };
  return ToBasicUserDeviceInfos(ctx, devicesWhere(*state_, awaits_review));
}

// The seqno has to be a key of the state's devices. Approval classes are passed here too, as each
// is read as the seqno of a device.
uint64_t User::addedAtSeconds(uint64_t device_seqno, std::string_view caller) const {
  return toSeconds(ProtoAt(state_->GetDevices(), device_seqno, caller).added_at());
}

BasicUserDeviceInfo User::ToBasicUserDeviceInfo(const Device& device,
                                                MaxDismissed max_dismissed) const {
  const std::optional<Device> escrow_device = GetActiveEscrowDevice();
  // The approval class fills two fields. For a device at seqno 7 with class 3, approved_by is 3
  // and access_since is the time device 3 was added, not device 7.
  BasicUserDeviceInfo info{
      .device_id = device.device_id().device_id(),
      .seqno = device.seqno().seqno(),
      .name = device.name().name(),
      .device_type = typeOf(device),
      .name_version = device.name().version().version(),
      .added_at = toSeconds(device.added_at()),
      .rotated_at = toSeconds(device.rotated_at()),
      .revoked_at = toSeconds(device.revoked_at()),
      .access_since = addedAtSeconds(State::approval_class(device), __func__),
      .active = device.active(),
      .lockdown_unapproved = IsLockdownEnabled() && !IsLockdownApproved(device),
      .approved_by = State::approval_class(device),
      .is_pqc = user_sigchain::is_pqc_device(device),
  };
  info.is_active_escrow_device =
      escrow_device && escrow_device->device_id().device_id() == info.device_id;
  // Must come after the fields above, because needsReview reads the type, seqno, id and lockdown
  // state from info.
  info.needs_review = needsReview(device, info, max_dismissed);
  return info;
}

bool User::needsReview(const Device& device, const BasicUserDeviceInfo& info,
                       MaxDismissed max_dismissed) const {
  if (GetUserID() != GCtx()->GetUID()) return false;
  // Escrow devices, and all devices when no dismissed seqno is known, are judged by actual
  // reviews, so dismissing a notice does not settle them. A reviewed escrow device at 6, with 4
  // dismissed and the current device at 9, still needs review as 4 < 6 < 9; with 6 dismissed it
  // does not.
  if (!max_dismissed || info.device_type == DeviceType::ESCROW_DEVICE) {
    const Device* current = activeCurrentDevice();
    if (!current || !State::has_reviewed(*current, device)) return true;
    // One that this device found on the chain as it joined, and that no review here has covered.
    return max_dismissed && *max_dismissed < info.seqno && info.seqno < current->seqno().seqno();
  }
  // Tested before the dismissed seqno, so a dismissal does not hide a device that lockdown has not
  // approved.
  if (info.lockdown_unapproved) return true;
  // The value is present here, since the branch above returns when it is empty. With 4 dismissed,
  // a device at 5 needs review and one at 4 does not; the current device is not asked to review
  // itself.
  return *max_dismissed < info.seqno && info.device_id != GCtx()->GetOVDeviceIDAllowEmpty().str();
}

BasicUserDeviceInfo User::ToBasicUserDeviceInfo(const ContextPtr& ctx, const Device& device) const {
  return ToBasicUserDeviceInfo(device, GetSigchainInboxMaxSeqnoDismissed(ctx));
}

std::vector<BasicUserDeviceInfo> User::ToBasicUserDeviceInfos(const Devices& devices,
                                                              MaxDismissed max_dismissed) const {
  std::vector<BasicUserDeviceInfo> infos;
  infos.reserve(devices.size());
  for (const Device& device : devices)
    infos.push_back(ToBasicUserDeviceInfo(device, max_dismissed));
  return infos;
}

std::vector<BasicUserDeviceInfo> User::ToBasicUserDeviceInfos(const ContextPtr& ctx,
                                                              const Devices& devices) const {
  // The dismissed seqno is read once for the whole list, so all entries are judged against the
  // same value.
  return ToBasicUserDeviceInfos(devices, GetSigchainInboxMaxSeqnoDismissed(ctx));
}

std::optional<Device> User::GetReviewedEscrowDevice(const ContextPtr& ctx) const {
  std::optional<Device> device = GetActiveEscrowDevice();
  const Device* current = activeCurrentDevice();
  if (!device || !current || !State::has_reviewed(*current, *device)) return std::nullopt;
  // A review of the escrow device alone is not enough: it is withheld while devices found on the
  // chain still wait for a decision.
  if (HasFoundDevicesToReview(ctx)) return std::nullopt;
  return device;
}

std::optional<UserID> User::GetActiveEscrowAdminUserID() const {
  return state_->GetActiveEscrowAdminUserID();
}

std::optional<std::pair<Device, std::optional<DeviceKey>>> User::GetEscrowAdminDeviceAndKey(
    const GroupMember& admin) const {
  return state_->GetEscrowAdminDeviceAndKey(admin);
}

// Nothing here ties admin to designated, so the caller must pass the user that designated names.
// The tail stored in the escrow device is checked against that user's chain.
bool User::wasMadeFor(const Device& escrow_device, const BasicEscrowAdminInfo& designated,
                      const User& admin) {
  // The id alone proves nothing: the server could have started another chain under it.
  return GroupMemberFromProto(escrow_device.escrow_admin()) ==
             GroupMember(designated.id, designated.type) &&
         admin.IsAncestor(escrow_device.escrow_admin_tail());
}

// The generation is a lower bound: for a lockdown_generation of 3, an escrow device made with 3 or
// 4 matches and one made with 2 does not.
bool User::MatchesDesignatedEscrowAdmin(const ContextPtr& ctx,
                                        const BasicEscrowAdminInfo& designated,
                                        const User& admin) const {
  const std::optional<Device> device = GetReviewedEscrowDevice(ctx);
  return device && wasMadeFor(*device, designated, admin) &&
         device->escrow_admin_puk_generation().value() >= designated.lockdown_generation;
}

// Not the opposite of MatchesDesignatedEscrowAdmin. Both are false when there is no reviewed
// escrow device, and when the admin is the same but the PUK generation is too old.
bool User::UnderlyingEscrowAdminChanged(const ContextPtr& ctx,
                                        const BasicEscrowAdminInfo& designated,
                                        const User& admin) const {
  const std::optional<Device> device = GetReviewedEscrowDevice(ctx);
  return device && !wasMadeFor(*device, designated, admin);
}

}  // namespace orvane
