// The checks and changes that the device links of a user's chain share.

#include <algorithm>
#include <utility>

#include "core/hex.h"
#include "core/manifest_checks.h"
#include "crypto/labels.h"
#include "platform/bucket_hash.h"
#include "sigchain/link_rules.h"
#include "sigchain/refusal.h"
#include "sigchain/spare_slots.h"
#include "sigchain/user_state.h"

namespace orvane::user_sigchain {

using namespace sigchain_utils;

namespace {

// One row of the table below: the label that goes with a signature of one role on one type of
// link. get_context_string scans the rows in order.
struct SignatureLabel {
  SigType role;
  LinkType type;
  std::string_view label;
};

// A label for each pair, so that no signature can be replayed in another role or kind of link.
constexpr SignatureLabel kSignatureLabels[] = {
    {SigType::INTRODUCING, LinkType::USER_ROOT, labels::kSigUserRoot},
    {SigType::INTRODUCING, LinkType::USER_DEVICE_ADD, labels::kSigDeviceAdd},
    {SigType::INTRODUCING, LinkType::USER_DEVICE_ROTATE, labels::kSigDeviceRotateNew},
    {SigType::INTRODUCING, LinkType::USER_DEVICE_ADD_AND_APPROVE,
     labels::kSigDeviceAddAndApproveNew},
    {SigType::PREVIOUSLY_VALID, LinkType::USER_DEVICE_APPROVE, labels::kSigDeviceApprove},
    {SigType::PREVIOUSLY_VALID, LinkType::USER_DEVICE_REVOKE, labels::kSigDeviceRevoke},
    {SigType::PREVIOUSLY_VALID, LinkType::USER_DEVICE_ROTATE, labels::kSigDeviceRotateExisting},
    {SigType::PREVIOUSLY_VALID, LinkType::USER_PER_USER_KEY_ROTATE, labels::kSigPUKRotate},
    {SigType::PREVIOUSLY_VALID, LinkType::USER_DEVICE_RENAME, labels::kSigDeviceRenameExisting},
    {SigType::PREVIOUSLY_VALID, LinkType::USER_DEVICE_ADD_AND_APPROVE,
     labels::kSigDeviceAddAndApproveExisting},
    {SigType::PREVIOUSLY_VALID, LinkType::USER_SET_LOCKDOWN, labels::kSigSetLockdown},
    {SigType::ESCROW_ADMIN, LinkType::USER_DEVICE_APPROVE, labels::kSigDeviceApproveEscrowAdmin},
    {SigType::ESCROW_ADMIN, LinkType::USER_DEVICE_REVOKE, labels::kSigDeviceRevokeEscrowAdmin},
    {SigType::ESCROW_ADMIN, LinkType::USER_DEVICE_ROTATE, labels::kSigDeviceRotateEscrowAdmin},
    {SigType::ESCROW_ADMIN, LinkType::USER_PER_USER_KEY_ROTATE, labels::kSigPUKRotateEscrowAdmin},
};

// These links bring in a signing key that the state does not hold yet, so
// check_inner_link_base_unsigned cannot demand that the key belong to a known device.
bool is_self_introduction(LinkType type) {
  return type == LinkType::USER_ROOT || type == LinkType::USER_DEVICE_ADD;
}

// Link types that may leave the kid empty. A USER_DEVICE_REVOKE is in both worlds: it may name a
// device's key, which is then looked up, or name none.
bool may_come_from_server(LinkType type) {
  return type == LinkType::USER_EMAIL_CHANGE || type == LinkType::USER_ACCOUNT_CHANGE ||
         type == LinkType::USER_DEVICE_REVOKE;
}

// An empty admin id is how an ordinary device is told from an escrow device in the stored entries.
// It has to match the test in set_device_revoked, which frees the escrow slot on it.
bool names_escrow_admin(const DeviceEntry& device) { return !device.escrow_admin().id().empty(); }

}  // namespace

// Passed as a callback to check_all_sigs, which asks for the label of a role and link type. A pair
// without a row is refused and gets no default: INTRODUCING with USER_DEVICE_REVOKE, for example,
// falls through the loop and ends in the last refusal. A new signed link type therefore needs its
// rows here before it can be verified.
std::string_view get_context_string(SigType role, LinkType type) {
  for (const SignatureLabel& row : kSignatureLabels) {
    if (row.role == role && row.type == type) return row.label;
  }
  // A role outside the enum is reported as a plain number. The range test takes INTRODUCING as the
  // lowest value and ESCROW_ADMIN as the highest, so a role added beyond either end must move it.
  if (role < SigType::INTRODUCING || role > SigType::ESCROW_ADMIN) {
    refuse_user_link(__func__, "unknown sig_type=", static_cast<int64_t>(role));
  }
  refuse_user_link(__func__, "no context string for verifying link of type: ", type,
                   " with sig of type: ", role);
}

void State::check_inner_link_base(const v1::OuterLink& outer, const v1::UserInnerLinkBase& base,
                                  LinkType type, const v1::LinkSignatures& signatures,
                                  const RequiredSignatures& required) const {
  // The signatures are checked against the outer link first; the kid that the inner link states is
  // then held against the device list. Links that carry no signatures skip this method and call
  // the unsigned half directly.
  check_all_sigs(outer, type, signatures, get_context_string, required, ExtCode::kEscrowAdminLink);
  check_inner_link_base_unsigned(base, type);
}

// Three cases: an empty kid passes for the types that the server may state, a self-introducing
// link needs a kid but no known device, and the rest must name the current signing key of an
// unrevoked device. A USER_ROOT with an empty kid is thus refused, although its key would not be
// looked up.
void State::check_inner_link_base_unsigned(const v1::UserInnerLinkBase& base, LinkType type) const {
  if (base.kid().kid().empty()) {
    if (!may_come_from_server(type)) refuse_user_link(__func__, "missing kid on non-server link");
  } else if (!is_self_introduction(type) &&
             !find_device_by_signing_kid_optional(base.kid(), ShouldAllowRevoked::kNo,
                                                  ShouldAllowRotated::kNo)) {
    refuse_user_link(
        __func__, "unexpected kid: ", hexEncode(base.kid().kid()),
        " not in device key list, link not of DEVICE_ROOT or DEVICE_ADD type, instead: ", type);
  }
}

// The seqno of the link at which this key stopped being valid for the device. If a key was rotated
// out at link 25 and the device revoked at link 40, the old key gives 25 and the last key gives
// 40. Nothing is returned for an active device whose key has no known rotation.
std::optional<uint64_t> State::signing_key_retired_at(const DeviceEntry& device,
                                                      const v1::KID& kid) const {
  // The key that the device holds now was not rotated out, so its end can come from the revocation
  // alone.
  if (device.keys().signing().kid() != kid.kid()) {
    if (const std::optional<uint64_t> rotated = cache_.signing_key_rotated_at(kid.kid())) {
      return rotated;
    }
  }
  // An earlier key that cannot be dated went with the device at the latest.
  if (device.active()) return std::nullopt;
  // The revoking link is preferred because it is exact, while the older field below may be one too
  // high.
  if (device.has_revoking_link()) return device.revoking_link().seqno();
  // An older record's: the revoking link, or the one after it.
  if (device.has_revoked_seqno()) return device.revoked_seqno().seqno();
  // The device is inactive but its record has no date, so an empty result does not prove that the
  // key is still in use.
  return std::nullopt;
}

// Uses the same two flags as the lookup in check_inner_link_base_unsigned, so a kid that was found
// there is found here too, as long as no device has changed in between.
const DeviceEntry& State::find_signer(const v1::UserInnerLinkBase& base) const {
  return find_device_by_signing_kid(base.kid(), ShouldAllowRevoked::kNo, ShouldAllowRotated::kNo);
}

// The commitment is demanded of every link, whoever reads it. The name itself may be hidden from a
// reader of someone else's chain, so a null name is refused just on the user's own chain. The
// caller supplies the operation, so that the refusal names the link being appended.
void State::check_name_is_present(std::string_view operation, std::string_view link_name,
                                  const v1::Commitment& commitment,
                                  const v1::DeviceNamePreimage* name) const {
  if (commitment.value().empty()) {
    refuse_user_link(operation, "expected device_name commitment in ", link_name, " link");
  }
  if (!name && state_->is_self())
    refuse_user_link(operation, "unspecified device name on my device");
}

// Versions keep a new device from passing itself off under the name of an old one.
void State::check_new_device_name_version(const v1::DeviceNamePreimage* preimage,
                                          const v1::DeviceType& type) const {
  // A hidden name has no version to compare. set_device_name later notes that a name is missing.
  if (!preimage) return;
  const std::string& name = preimage->value().name();
  const uint64_t version = preimage->value().version().version();
  // Zero stands for a name not seen before, which makes 1 the first version that is accepted when
  // there are no gaps.
  const uint64_t last = GetDeviceNameVersionOrZero(name);

  // A reader who has missed some names may have missed versions of this one.
  const bool gaps_allowed = MissingAnyDeviceNames();
  // With version 2 as the last one seen, a reader with no gaps accepts 3 and nothing else. A
  // reader with gaps accepts 3 or 7 but still refuses 2, so versions rise in both cases.
  if (gaps_allowed ? version <= last : version != last + 1) {
    refuse_user_link(__func__, "unexpected device name version: ", name, "@", version,
                     " should be version ", gaps_allowed ? StrCat(">", last) : StrCat(last + 1));
  }
  // A backup key's name has to be new. Version 1 gets past the test above just when the last known
  // version is zero.
  if (to_device_type(type) == DeviceType::BACKUP_KEY && version != 1) {
    refuse_user_link(__func__, "reused device name for backup key");
  }
}

// Later links name the devices that they revoke by id, so two devices with one id would leave
// revoke_devices unable to tell which is meant. An id of exactly kMaxIdentifierSize bytes is still
// accepted.
void State::check_new_device_id(const v1::DeviceID& device_id) const {
  const std::string& id = device_id.device_id();
  if (id.empty()) refuse_user_link(__func__, "device_id cannot be empty");
  if (id.size() > kMaxIdentifierSize) refuse_user_link(__func__, "device_id too long");
  if (cache_.find_device_by_id(id)) refuse_user_link(__func__, "reused device ID: ", hexEncode(id));
}

// Signing and encryption keys are both required and both looked up by kid, so that a key leads
// back to one device. The post-quantum key is optional and is compared by its hash.
void State::check_key_bag(const v1::KeyBag& keys) const {
  const std::string& signing = keys.signing().kid();
  const std::string& encryption = keys.encryption().kid();
  if (signing.empty()) refuse_user_link(__func__, "missing signing key");
  if (encryption.empty()) refuse_user_link(__func__, "missing encryption key");
  if (cache_.find_device_by_kid(signing))
    refuse_user_link(__func__, "reused signing key: ", hexEncode(signing));
  if (cache_.find_device_by_kid(encryption)) {
    refuse_user_link(__func__, "reused encryption key: ", hexEncode(encryption));
  }

  const std::string pq_hash = getPQPublicKeyHashFromKeyBag(keys);
  // No hash means that the bag has no post-quantum key, and the rest does not apply.
  if (pq_hash.empty()) return;
  check_size(pq_hash, sizeof(Hash32), "key_bag.pq_public_key_hash");
  if (cache_.find_device_by_pq_hash(pq_hash)) {
    refuse_user_link(__func__, "reused PQ encryption key: ", hexEncode(pq_hash));
  }
}

// Runs before anything is changed, so that a bad list is refused while the state is still whole. A
// null own_device turns off the self-revocation test.
void State::check_device_revokes(const DeviceIDs& ids, bool must_be_non_empty,
                                 const v1::DeviceID* own_device, std::string_view link_name) const {
  // A single id cannot appear twice, and needs no set.
  std::unordered_set<std::string_view, TextBuckets> seen;
  for (const v1::DeviceID& id : ids) {
    if (own_device && id.device_id() == own_device->device_id()) {
      refuse_user_link(__func__, "device cannot revoke itself in ", link_name, ": ");
    }
    // The lookup excludes revoked devices, so a link cannot revoke a device a second time.
    const DeviceEntry& device = find_device_by_device_id(id, ShouldAllowRevoked::kNo);
    // Nothing is revoked during this loop, so both copies of a repeated id find an active device,
    // and just the set can tell. For the ids A, B, A the third insert reports false. The set holds
    // views into ids and copies no text.
    if (ids.size() > 1 && !seen.insert(id.device_id()).second) {
      refuse_user_link(__func__, "device:  ", device.name().name(),
                       "(id: ", hexEncode(id.device_id()), ") appears twice in this link.");
    }
  }
  if (must_be_non_empty && ids.empty()) {
    refuse_user_link(__func__, "no devices specified in device revoke link");
  }
}

// An escrow device must come with its admin's id, type, tail hash and key generation, and a device
// of another type must come with no admin at all. The returned claim is empty for the latter;
// otherwise it hands the admin and the tail hash to the caller.
EASignatureAndTailCheck State::check_new_escrow_device(
    const v1::InnerLinkDeviceAddAndApprove& inner) const {
  constexpr std::string_view kOperation = "append_device_add_and_approve";
  if (to_device_type(inner.device_type()) != DeviceType::ESCROW_DEVICE) {
    if (inner.has_escrow_admin()) {
      refuse_user_link(kOperation,
                       "Device does not have 'escrow device' type but has escrow admin info");
    }
    return {};
  }

  const auto require = [&](bool present, std::string_view what) {
    if (!present) refuse_user_link(kOperation, "Device has 'escrow device' type but no ", what);
  };
  EASignatureAndTailCheck claim{.escrow_admin = inner.escrow_admin()};
  // The tail travels in the link's spare fields. The optional is filled whether or not the link
  // has one, so absence shows as an empty hash, which is tested below.
  claim.tail_hash.emplace().set_hash(spare::kEscrowAdminTail.get(inner.spare_fields()));
  require(!inner.escrow_admin().id().empty(), "escrow admin ID");
  require(inner.escrow_admin().type().value() != 0, "escrow admin type");
  require(!claim.tail_hash->hash().empty(), "ea tail");
  require(inner.escrow_admin_puk_generation().value() != 0, "valid EA PUK generation");

  // The old escrow device has to be among the devices that this same link revokes. The lookup
  // wants active devices, so this must run before the revocations are applied.
  const bool revokes_old_one = std::ranges::any_of(inner.to_revoke(), [&](const v1::DeviceID& id) {
    return names_escrow_admin(find_device_by_device_id(id, ShouldAllowRevoked::kNo));
  });
  // The state has room for one escrow device, and a seqno of zero means that there is none.
  if (state_->escrow_device_seqno().seqno() != 0 && !revokes_old_one) {
    refuse_user_link(kOperation, "Cannot add new escrow device without revoking old one");
  }
  return claim;
}

// Creates the entry under the seqno of the link that adds the device. For an escrow device the
// slot must be free by now, so the link's revocations are applied first: set_device_revoked is
// what clears it.
DeviceEntry& State::new_device_entry(const v1::Seqno& seqno, bool names_escrow_admin) {
  if (names_escrow_admin) {
    if (state_->escrow_device_seqno().seqno() != 0) {
      OV_THROW_AS("append_device_add_and_approve", kGeneric, kInvalidLink,
                  "already have escrow device, can't add another one");
    }
    *state_->mutable_escrow_device_seqno() = seqno;
  }
  return (*state_->mutable_devices())[seqno.seqno()];
}

// The caller must have filled in the entry's seqno and keys before this, since the cache and the
// key mapping are built from them.
void State::add_device(DeviceEntry& device, const v1::DeviceNamePreimage* name) {
  set_device_name(device, name);
  cache_.add_device(device);
  update_device_key_mapping(device.seqno(), device);
}

// Maps the link that brought in a set of keys to the device that holds them. A device added at
// link 7 starts with 7 to 7; new keys at link 15 would add 15 to 7.
void State::update_device_key_mapping(const v1::Seqno& link, const DeviceEntry& device) {
  (*state_->mutable_device_key_to_device())[link.seqno()] = device.seqno().seqno();
}

void State::set_device_name(DeviceEntry& device, const v1::DeviceNamePreimage* name) {
  if (name) {
    *device.mutable_name() = name->value();
    (*state_->mutable_device_name_versions())[name->value().name()] = name->value().version();
  } else {
    // A name that cannot be read also wipes the earlier one, which may no longer be right. The
    // flag stays set when later names are readable.
    device.clear_name();
    state_->set_missing_device_names(true);
  }
}

// Lookups return const entries; this finds the same one for writing. With at(), an unknown seqno
// does not quietly create an empty device, as operator[] would.
DeviceEntry& State::mutable_device(const DeviceEntry& device) {
  return state_->mutable_devices()->at(device.seqno().seqno());
}

// The ids must have passed check_device_revokes. Each one is looked up as still active in its
// turn, so a repeated id would fail after some devices had already been changed. Both seqnos that
// are recorded are the same here.
void State::revoke_devices(const DeviceIDs& ids, const v1::Seqno& link, const v1::UTCTime& time) {
  for (const v1::DeviceID& id : ids) {
    set_device_revoked(mutable_device(find_device_by_device_id(id, ShouldAllowRevoked::kNo)), link,
                       link, time);
  }
}

void State::set_device_revoked(DeviceEntry& device, const v1::Seqno& revoking_link,
                               const v1::Seqno& link, const v1::UTCTime& time) {
  // Revoking the escrow device frees the single slot, which lets new_device_entry fill it again.
  // The entry's seqno must equal the one in the slot; a mismatch means that the state contradicts
  // itself, and is thrown before any field is written.
  if (names_escrow_admin(device)) {
    if (device.seqno().seqno() != state_->escrow_device_seqno().seqno()) {
      OV_THROW(kGeneric, kInvalidLink,
               "user state internally inconsistent: revoking escrow admin device that doesn't "
               "match state's escrow device seqno");
    }
    state_->clear_escrow_device_seqno();
  }
  *device.mutable_revoked_seqno() = link;
  *device.mutable_revoking_link() = revoking_link;
  // This and the cache update come before the active flag is cleared, so neither sees a device
  // that is already marked inactive.
  if (ShouldHaveLatestPUK(device))
    *device.mutable_readable_since() = up_to_date(&device)->approved_by();
  cache_.device_revoked(device);
  device.set_active(false);
  *device.mutable_revoked_at()->mutable_timestamp() = time;
  // The signing key stays in the entry, where signing_key_retired_at still compares against it.
  device.mutable_keys()->clear_pq_encryption();
}

void State::approve_newer_devices(uint64_t approved, uint64_t approver, uint64_t newest_reader,
                                  const v1::Seqno& link) {
  const std::vector<uint64_t> merged = cache_.merge_classes_newer_than(approved);
  // The first device of each class taken in is vouched for by the approver; the rest of the class
  // by that device's own voucher, in turn, and so by the approver too.
  if (state_->vouchers_kept()) {
    // A device that already has a voucher keeps it, and a seqno with no device is passed over.
    for (const uint64_t first : merged) {
      const auto found = state_->mutable_devices()->find(first);
      if (found != state_->mutable_devices()->end() && !found->second.has_vouched_by())
        set_voucher(found->second, approver, link);
    }
  }
  // The approver shares every generation that it can read.
  reach_.approve(approver, newest_reader);
  // While deferring_ is not zero, the approval is recorded in reach_ but not settled here.
  if (deferring_ == 0) Settle();
}

// Overwrites without asking. The rule that the first voucher stands is kept by the caller.
void State::set_voucher(DeviceEntry& device, uint64_t voucher, const v1::Seqno& link) {
  device.mutable_vouched_by()->set_seqno(voucher);
  *device.mutable_vouched_at() = link;
}

}  // namespace orvane::user_sigchain
