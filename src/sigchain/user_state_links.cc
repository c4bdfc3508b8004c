// The signed links of a user's chain. Each append first runs every check, then records the link,
// and only then changes devices and keys.

#include <algorithm>

#include "core/hex.h"
#include "sigchain/commitment.h"
#include "sigchain/link_rules.h"
#include "sigchain/refusal.h"
#include "sigchain/spare_slots.h"
#include "sigchain/user_details.h"
#include "sigchain/user_state.h"

namespace orvane::user_sigchain {

using namespace sigchain_utils;
using enum SigType;

namespace {

// Returns null when the link brings no new per-user key. Callers rely on that null both to pass
// "no key" to the rotation checks and, for a revocation, to decide whether the signer made a
// generation.
template <typename Inner>
const v1::PerUserKey* new_puk(const Inner& inner) {
  return if_present(inner.has_puk(), inner.puk());
}

bool is_escrow_device(const DeviceEntry& device) {
  return to_device_type(device.device_type()) == DeviceType::ESCROW_DEVICE;
}

// A device that introduces itself must sign with the key that it introduces.
void check_signer_is_new_device(std::string_view operation, const v1::UserInnerLinkBase& base,
                                const v1::KeyBag& keys) {
  if (base.kid().kid() != keys.signing().kid()) {
    refuse_user_link(operation, "unexpected kid: ", hexEncode(base.kid().kid()),
                     " != ", hexEncode(keys.signing().kid()));
  }
}

// A missing preimage passes here, because whether a name must be present is decided separately by
// `check_name_is_present`. A given name must first match the commitment in the signed link, and
// only then is its text judged.
void check_device_name(const v1::Commitment& commitment, const v1::DeviceNamePreimage* name,
                       const v1::Seqno& seqno) {
  if (!name) return;
  check_commitment(commitment, *name, seqno, "device_name");
  if (!is_valid_device_name(name->value().name())) {
    refuse_user_link(__func__, "Bad device name: '", name->value().name(), "'");
  }
}

// An escrow device acts only together with its administrator: the one that the link which added
// it named. The co-signing key is looked up later on that administrator's chain, and only on
// theirs, so a link naming anyone else would have its co-signature checked against nothing.
EASignatureAndTailCheck check_cosignature(const DeviceEntry& signer, const v1::OuterLink& outer,
                                          const v1::LinkSignatures& signatures,
                                          const v1::EscrowAdminSigInfo& admin) {
  // Signers of other types get an empty claim, so the callers can run this for any signer and
  // return the result unchanged.
  if (!is_escrow_device(signer)) return {};
  EASignatureAndTailCheck claim = check_escrow_admin_sig(
      outer, claimed_type(outer), signatures, get_context_string, admin, ExtCode::kEscrowAdminLink);
  // Id and type are compared together, because an administrator is a `GroupMember` and the id
  // alone does not settle which kind of member is meant.
  const v1::GroupMember& own = signer.escrow_admin();
  const v1::GroupMember& named = admin.escrow_admin();
  if (named.id() != own.id() || named.type().value() != own.type().value()) {
    refuse_with(ExtCode::kEscrowAdminLink, __func__, "the escrow device's link names ", named.id(),
                " as its administrator, not ", own.id());
  }
  // The claim carries what is already recorded about the administrator's chain: the tail, when one
  // is stored, and the key generation. These come from the device entry, so a caller that updates
  // the entry must do so after this call.
  if (!signer.escrow_admin_tail().empty())
    claim.after_tail.emplace().set_hash(signer.escrow_admin_tail());
  claim.after_generation = signer.escrow_admin_puk_generation().value();
  return claim;
}

// The escrow device has no say in these without its administrator, and their links have no room
// for the administrator's signature.
void refuse_escrow_device_alone(std::string_view operation, const DeviceEntry& signer) {
  if (is_escrow_device(signer)) {
    refuse_with(ExtCode::kEscrowAdminLink, operation, "an escrow device cannot sign this link");
  }
}

// The rotation link carries its co-signer in spare fields and not in a message of its own.
// Gathering them into the usual structure lets `append_puk_rotate` use the same
// `check_cosignature` as the other links.
v1::EscrowAdminSigInfo cosigner_of(const v1::InnerLinkPerUserKeyRotate& inner) {
  v1::EscrowAdminSigInfo info;
  info.mutable_escrow_admin()->set_id(spare::kEscrowAdminID.get(inner.spare_fields()));
  info.mutable_escrow_admin()->mutable_type()->set_value(
      spare::kEscrowAdminType.get(inner.spare_fields()));
  info.mutable_kid()->set_kid(spare::kEscrowAdminKID.get(inner.spare_fields()));
  return info;
}

// Fills the entry that the state made for the device, in place.
template <typename Inner>
void fill_new_device(DeviceEntry& device, const Inner& inner, const v1::Seqno& seqno,
                     const v1::Seqno& approval_class, const v1::UTCTime& time) {
  // Expects an entry fresh from `new_device_entry`; the name is left to `add_device`. Key
  // generation starts at 1 and `replace_keys` counts up from there. The `approval_class` is the
  // link's own seqno for a device that adds itself, and the approver's class for one that is
  // approved as it is added.
  device.set_active(true);
  device.set_key_generation(1);
  *device.mutable_seqno() = seqno;
  *device.mutable_approved_by() = approval_class;
  *device.mutable_device_id() = inner.device_id();
  *device.mutable_device_type() = inner.device_type();
  write_device_public_keys(inner.key_bag(), *device.mutable_keys());
  *device.mutable_latest_keys_signed_by() = inner.base().kid();
  *device.mutable_added_at()->mutable_timestamp() = time;
}

// Moves the current keys into the history and installs the new ones. The order is essential: the
// old keys must be copied to `previous_keys` before they are cleared, or the history would receive
// an empty entry.
void replace_keys(DeviceEntry& device, const v1::KeyBag& keys, const v1::UTCTime& time) {
  // Cleared before the copy is made, so past entries never hold the post-quantum encryption key.
  device.mutable_keys()->clear_pq_encryption();
  *device.add_previous_keys() = device.keys();
  // Emptied first, so that no field of the old bag can remain beside the new keys if the new bag
  // does not set it.
  device.mutable_keys()->Clear();
  write_device_public_keys(keys, *device.mutable_keys());
  *device.mutable_latest_keys_signed_by() = keys.signing();
  *device.mutable_rotated_at()->mutable_timestamp() = time;
  // The count follows the key bags: a device added at generation 1 is at 2 after its first
  // rotation, with one entry in `previous_keys`.
  device.set_key_generation(device.key_generation() + 1);
}

}  // namespace

// The link continues the chain and has the required signatures, and unless it introduces its own
// signer, that is the current key of an active device. Returns the completed header.
template <typename Inner>
const v1::OuterLink& State::check_signed_link(const v1::OuterLink& fetched, const Inner& inner,
                                              LinkType type, const v1::LinkSignatures& signatures,
                                              const RequiredSignatures& required) {
  // The seqno is filled in only for a link that arrives with signatures. The server's unsigned
  // revocation calls `complete_next_link` directly and passes false.
  const bool fill_seqno = !signatures.signatures().empty();
  const v1::OuterLink& outer =
      complete_next_link(*this, fetched, woofSha256(inner), type, fill_seqno, header_);
  check_inner_link_base(outer, inner.base(), type, signatures, required);
  return outer;
}

// Starts the chain with a device that vouches for itself: the one required signature is by the key
// the link introduces. The root also fixes the cloud, the first addresses and the account
// membership. Everything up to `check_puk` only refuses or throws; from `record_appended_link` on,
// the state changes.
void State::append_root(const v1::OuterLink& fetched, const v1::InnerLinkUserRoot& inner,
                        const v1::LinkSignatures& signatures, const v1::DeviceNamePreimage* name,
                        const EmailPreimages& emails,
                        const v1::AccountMemberDetailsPreimage* account, const v1::UTCTime& time) {
  const v1::OuterLink& outer = check_signed_link(fetched, inner, LinkType::USER_ROOT, signatures,
                                                 {{INTRODUCING, inner.base().kid()}});
  const v1::Seqno& seqno = outer.seqno();
  const std::string& uid = inner.uid().uid();
  const DeviceType device_type = to_device_type(inner.device_type());

  if (uid.empty()) refuse_user_link(__func__, "uid cannot be empty on initial link");
  // The signed uid must be the id this state was opened for, otherwise one user's valid chain
  // could be loaded as another's.
  if (uid != GetChainIden())
    refuse_user_link(__func__, "unexpected uid: ", uid, " != ", GetChainIden());
  check_signer_is_new_device(__func__, inner.base(), inner.key_bag());
  check_device_name(inner.device_name(), name, seqno);
  check_email_details_commitments(seqno, "user_root", inner.email_details(), emails);
  check_account_member_commitment(seqno, inner.account_member_details(), account);
  if (device_type == DeviceType::ESCROW_DEVICE) {
    refuse_user_link(__func__, "cannot use escrow device for provisioning root");
  }
  if (device_type == DeviceType::BACKUP_KEY) {
    refuse_user_link(__func__, "cannot use backup key for provisioning root");
  }
  // The commitment is mandatory even when the details are withheld. `account` may be null, but the
  // link must still bind the user to some membership that can be revealed later.
  if (inner.account_member_details().value().empty()) {
    refuse_user_link(__func__, "expected account_member_details commitment in user_root link");
  }
  check_name_is_present(__func__, "user_root", inner.device_name(), name);
  check_new_device_name_version(name, inner.device_type());
  check_new_device_id(inner.device_id());
  if (!inner.has_cloud_id()) refuse_user_link(__func__, "cloud_id cannot be empty");
  // This is a wrong use of the state and not a fault of the link, so it throws a generic error
  // where the other checks refuse the link.
  if (!state_->devices().empty()) {
    OV_THROW(kGeneric, kNone, "processing user_root but state.devices is not empty");
  }
  check_key_bag(inner.key_bag());
  check_puk(inner.puk());

  record_appended_link(*this, outer, &signatures);
  // Both flags are raised at the first link, so the records they announce cover the whole chain.
  // `append_device_add_and_approve` writes a voucher and `append_set_lockdown` writes its history
  // only where the matching flag is set, which keeps a state without it from showing a partial
  // record as complete.
  state_->set_vouchers_kept(true);
  state_->set_lockdown_history_kept(true);
  // Withheld details leave nothing to store, so the membership is updated only when the preimage
  // was given.
  if (account) update_account_member_details(seqno, time, account->value());
  update_email_details(seqno, time, inner.email_details(), emails);
  *mutable_chain_state().mutable_cloud_id() = inner.cloud_id();
  // The first device founds its own approval class. With the root at seqno 1, its seqno, its class
  // and both values passed on as the maker of the first per-user key are 1.
  DeviceEntry& device = new_device_entry(seqno, /*names_escrow_admin=*/false);
  fill_new_device(device, inner, seqno, /*approval_class=*/seqno, time);
  add_device(device, name);
  update_puks(inner.puk(), seqno, {seqno.seqno(), seqno.seqno()});
}

// Adds a device on its own word. The only signature is by its new key, so no existing device has
// approved it and it is not placed in anyone's approval class. The link may also revoke devices
// and bring a new per-user key.
void State::append_device_add(const v1::OuterLink& fetched, const v1::InnerLinkDeviceAdd& inner,
                              const v1::LinkSignatures& signatures,
                              const v1::DeviceNamePreimage* name, const v1::UTCTime& time) {
  constexpr LinkType kType = LinkType::USER_DEVICE_ADD;
  const v1::OuterLink& outer =
      check_signed_link(fetched, inner, kType, signatures, {{INTRODUCING, inner.base().kid()}});
  const v1::Seqno& seqno = outer.seqno();

  check_signer_is_new_device(__func__, inner.base(), inner.key_bag());
  check_device_name(inner.device_name(), name, seqno);
  check_name_is_present(__func__, "user_device_add", inner.device_name(), name);
  check_new_device_name_version(name, inner.device_type());
  check_new_device_id(inner.device_id());
  check_key_bag(inner.key_bag());
  check_device_revokes(inner.to_revoke(), /*must_be_non_empty=*/false, nullptr, "add");
  // Decided while the devices still stand as they did before the link, then handed to
  // `settle_puk_rotation` once they have changed. The other appends that can bring a new per-user
  // key keep this same split.
  const bool pending = check_puk_rotation(inner.base(), new_puk(inner), kType, inner.to_revoke());
  // This path records no administrator, and `check_cosignature` compares every later co-signed
  // link of an escrow device with the recorded one. Such a device therefore has to enter where its
  // administrator is named and checked.
  if (to_device_type(inner.device_type()) == DeviceType::ESCROW_DEVICE) {
    refuse_user_link(__func__, "escrow devices must be added with AddAndApprove");
  }

  record_appended_link(*this, outer, &signatures);
  // The entry is keyed by the seqno of the link. A device added at link 4 gets seqno 4 and class
  // 4, and any per-user key it brings is recorded with maker {4, 4}.
  DeviceEntry& device = new_device_entry(seqno, /*names_escrow_admin=*/false);
  fill_new_device(device, inner, seqno, /*approval_class=*/seqno, time);
  add_device(device, name);
  revoke_devices(inner.to_revoke(), seqno, time);
  // The device adds itself, and so begins a class of its own.
  settle_puk_rotation(new_puk(inner), seqno, pending, PUKMaker{seqno.seqno(), seqno.seqno()});
}

// An existing device extends its approval to newer ones, and may revoke devices and rotate the
// per-user key in the same link. The returned claim is not settled here: for an escrow device, the
// caller still has to check the co-signature against the administrator's chain. For other signers
// the claim is empty.
EASignatureAndTailCheck State::append_device_approve(const v1::OuterLink& fetched,
                                                     const v1::InnerLinkDeviceApprove& inner,
                                                     const v1::LinkSignatures& signatures,
                                                     const v1::UTCTime& time) {
  constexpr LinkType kType = LinkType::USER_DEVICE_APPROVE;
  const v1::OuterLink& outer = check_signed_link(fetched, inner, kType, signatures,
                                                 {{PREVIOUSLY_VALID, inner.base().kid()}});
  // Read in place: what the link changes leaves the approver's class and seqno as they are.
  const DeviceEntry& approver = find_signer(inner.base());
  const PUKMaker maker = maker_of(approver);

  EASignatureAndTailCheck claim =
      check_cosignature(approver, outer, signatures, inner.escrow_admin_sig_info());
  // Asked before the link changes any approval, so the approver must already be admitted. If it
  // were asked later, an unapproved device might gain its standing from its own link.
  if (!lockdown_admits(approver)) {
    refuse_user_link(
        __func__,
        "Link in lockdown mode approves a device from a device which has not yet been approved");
  }
  check_device_revokes(inner.to_revoke(), /*must_be_non_empty=*/false, nullptr, "batch approve");
  const bool pending = check_puk_rotation(inner.base(), new_puk(inner), kType, inner.to_revoke());

  record_appended_link(*this, outer, &signatures);
  note_lockdown_approval(outer.seqno());
  // Revocations come before approvals, so a device that this link revokes is gone by the time the
  // newer devices are taken in.
  revoke_devices(inner.to_revoke(), outer.seqno(), time);
  // The range starts at the approver's own seqno, so approval reaches only devices added after it.
  // Its upper end is read here, after the revocations, and follows the devices that are still
  // active.
  approve_newer_devices(class_of(approver), approver.seqno().seqno(), max_active_device_seqno(),
                        outer.seqno());
  settle_puk_rotation(new_puk(inner), outer.seqno(), pending, maker);
  return claim;
}

// Handles two kinds of revocation. One signed by a device may bring a new per-user key, and needs
// a co-signature if the signer is an escrow device. One from the server has no signer, so the
// signature checks are skipped and a separate check covers its base.
EASignatureAndTailCheck State::append_device_revoke(const v1::OuterLink& fetched,
                                                    const v1::InnerLinkDeviceRevoke& inner,
                                                    const v1::LinkSignatures& signatures,
                                                    const v1::UTCTime& time) {
  constexpr LinkType kType = LinkType::USER_DEVICE_REVOKE;
  // The server may revoke devices too. It cannot sign, and so cannot bring a new key.
  // Signatures that it adds to a revocation of its own prove nothing, and are not part of the link
  // as recorded, as for its other links.
  const bool by_device = inner.base().has_kid();
  const v1::OuterLink& outer = by_device
                                   ? check_signed_link(fetched, inner, kType, signatures,
                                                       {{PREVIOUSLY_VALID, inner.base().kid()}})
                                   : complete_next_link(*this, fetched, woofSha256(inner), kType,
                                                        /*fill_seqno=*/false, header_);
  if (!by_device) check_inner_link_base_unsigned(inner.base(), kType);

  const bool pending = check_puk_rotation(inner.base(), new_puk(inner), kType, inner.to_revoke());
  EASignatureAndTailCheck claim;
  // There is no signer to look up in a server revocation, so its claim stays empty.
  if (by_device) {
    claim = check_cosignature(find_signer(inner.base()), outer, signatures,
                              inner.escrow_admin_sig_info());
  }
  // Revoking is the whole purpose of this link, so an empty list is refused here, while the other
  // links that can revoke accept one.
  check_device_revokes(inner.to_revoke(), /*must_be_non_empty=*/true, nullptr, "revoke");

  // A device that revokes itself with a new generation made that generation and so holds it: as
  // for what it may hold, it is revoked from the next link on.
  std::string maker;
  // Stays empty unless a device signed and also brought a key. The maker's details are taken now,
  // while its entry is still active, because the loop below may revoke that very device.
  std::optional<PUKMaker> made_by;
  if (by_device && new_puk(inner)) {
    const DeviceEntry& signer = find_signer(inner.base());
    maker = signer.device_id().device_id();
    made_by = maker_of(signer);
  }
  // For a link at seqno 7 this is 8. If the maker of the new key is among the revoked devices, its
  // entry gets 7 as the revocation and 8 as the point from which it loses access to keys; the
  // other devices get 7 for both.
  v1::Seqno after = outer.seqno();
  after.set_seqno(after.seqno() + 1);

  // A null pointer here keeps any signatures sent along with a server revocation out of the
  // recorded link.
  record_appended_link(*this, outer, by_device ? &signatures : nullptr);
  for (const v1::DeviceID& id : inner.to_revoke()) {
    set_device_revoked(mutable_device(find_device_by_device_id(id, ShouldAllowRevoked::kNo)),
                       outer.seqno(), id.device_id() == maker ? after : outer.seqno(), time);
  }
  settle_puk_rotation(new_puk(inner), outer.seqno(), pending, made_by);
  return claim;
}

// Replaces the keys of one device, which keeps its id, seqno and approval class. Two signatures
// are required: the current key shows that the device itself asks, and the new key shows that its
// private half is held. For an escrow device the link also moves the recorded position on the
// administrator's chain forward.
EASignatureAndTailCheck State::append_device_rotate(const v1::OuterLink& fetched,
                                                    const v1::InnerLinkDeviceRotate& inner,
                                                    const v1::LinkSignatures& signatures,
                                                    const v1::UTCTime& time) {
  constexpr LinkType kType = LinkType::USER_DEVICE_ROTATE;
  const v1::OuterLink& outer = check_signed_link(
      fetched, inner, kType, signatures,
      {{PREVIOUSLY_VALID, inner.base().kid()}, {INTRODUCING, inner.new_key_bag().signing()}});
  // Found through the old key, so this must precede the replacement. The reference stays in use to
  // the end of the method, and no entry is added to the device map in between.
  DeviceEntry& device = mutable_device(find_signer(inner.base()));
  const PUKMaker maker = maker_of(device);

  const bool pending = check_puk_rotation(inner.base(), new_puk(inner), kType, {});
  // The signer may rotate only itself. Without this check the link could name one device while the
  // keys of another were replaced.
  if (device.device_id().device_id() != inner.to_rotate().device_id()) {
    refuse_user_link(__func__, "unexpected device id: ", hexEncode(device.device_id().device_id()),
                     " != ", hexEncode(inner.to_rotate().device_id()));
  }
  check_key_bag(inner.new_key_bag());
  // Read for every device but only enforced and stored for escrow devices. An empty tail or a
  // generation of 0 means that the field is not usable, and either one refuses the link for such a
  // device.
  const std::string admin_tail = spare::kEscrowAdminTail.get(inner.spare_fields());
  const uint32_t admin_generation = spare::kEscrowAdminPUKGeneration.get(inner.spare_fields());
  if (is_escrow_device(device) && admin_tail.empty()) {
    refuse_user_link(__func__, "Device has 'escrow device' type but no ea tail");
  }
  if (is_escrow_device(device) && admin_generation == 0) {
    refuse_user_link(__func__, "Device has 'escrow device' type but no valid EA PUK generation");
  }
  // Must run before the entry is updated: the claim takes the tail and generation recorded so far
  // as its lower bound, and the new values are stored only further down.
  EASignatureAndTailCheck claim =
      check_cosignature(device, outer, signatures, inner.escrow_admin_sig_info());

  record_appended_link(*this, outer, &signatures);
  // Needs the old signing key id, which `replace_keys` overwrites on the next line.
  cache_.signing_key_rotated_away(device.keys().signing().kid(), outer.seqno().seqno());
  replace_keys(device, inner.new_key_bag(), time);
  if (is_escrow_device(device)) {
    claim.tail_hash.emplace().set_hash(admin_tail);
    // The bound never drops below what was already known. With generation 4 recorded, a link
    // naming 6 raises it to 6, and one naming 3 leaves it at 4.
    claim.after_generation = std::max(claim.after_generation, admin_generation);
    device.set_escrow_admin_tail(admin_tail);
    device.mutable_escrow_admin_puk_generation()->set_value(admin_generation);
    forget_escrow_device_key(device.seqno().seqno());
  }
  // Both lookups are refreshed from the finished entry, so they have to follow the key
  // replacement. Done earlier, they would keep pointing at the old keys.
  cache_.update_device_map(device);
  update_device_key_mapping(outer.seqno(), device);
  settle_puk_rotation(new_puk(inner), outer.seqno(), pending, maker);
  return claim;
}

// Adds a device that an existing one vouches for, so it joins the approver's class at once and
// needs no separate approval. The approver and the new key both sign. This is the way in for
// escrow devices, whose administrator is recorded here for later co-signature checks.
EASignatureAndTailCheck State::append_device_add_and_approve(
    const v1::OuterLink& fetched, const v1::InnerLinkDeviceAddAndApprove& inner,
    const v1::LinkSignatures& signatures, const v1::DeviceNamePreimage* name,
    const v1::UTCTime& time) {
  constexpr LinkType kType = LinkType::USER_DEVICE_ADD_AND_APPROVE;
  const v1::OuterLink& outer = check_signed_link(
      fetched, inner, kType, signatures,
      {{PREVIOUSLY_VALID, inner.base().kid()}, {INTRODUCING, inner.key_bag().signing()}});
  const v1::Seqno& seqno = outer.seqno();
  // Read in place for the checks; the few fields that the changes need are copied below, as adding
  // the device may move the entries of the device map.
  const DeviceEntry& approver = find_signer(inner.base());

  refuse_escrow_device_alone(__func__, approver);
  check_device_name(inner.device_name(), name, seqno);
  check_name_is_present(__func__, "user_device_add_and_approve", inner.device_name(), name);
  check_new_device_name_version(name, inner.device_type());
  check_new_device_id(inner.device_id());
  check_key_bag(inner.key_bag());
  const bool pending = check_puk_rotation(inner.base(), new_puk(inner), kType, inner.to_revoke());
  if (!lockdown_admits(approver)) {
    refuse_user_link(
        __func__,
        "Device must be approved before it can create a DeviceAddAndApprove link in lockdown mode");
  }
  check_device_revokes(inner.to_revoke(), /*must_be_non_empty=*/false, &approver.device_id(),
                       "add-and-approve");
  // Covers the administrator named for a new escrow device. For such a device the result holds the
  // tail hash that is stored further down, so this call has to come before the entry is filled.
  EASignatureAndTailCheck claim = check_new_escrow_device(inner);
  // The finder brought the approver's class up to date.
  const v1::Seqno approver_class = approver.approved_by();
  // Copied by value together with the class, because `approver` may dangle once `new_device_entry`
  // has run.
  const uint64_t approver_seqno = approver.seqno().seqno();

  record_appended_link(*this, outer, &signatures);
  note_lockdown_approval(seqno);
  revoke_devices(inner.to_revoke(), seqno, time);
  const bool escrow = to_device_type(inner.device_type()) == DeviceType::ESCROW_DEVICE;
  // An administrator is announced only for an escrow device whose link gives a non-empty
  // administrator id; for any other type the field is ignored.
  DeviceEntry& device =
      new_device_entry(seqno, /*names_escrow_admin=*/escrow && !inner.escrow_admin().id().empty());
  fill_new_device(device, inner, seqno, approver_class, time);
  // These are the values that `check_cosignature` later compares and builds its claim from.
  // Leaving one out would weaken or break the check for every later link this device signs.
  if (escrow) {
    *device.mutable_escrow_admin() = inner.escrow_admin();
    *device.mutable_escrow_admin_puk_generation() = inner.escrow_admin_puk_generation();
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): set for every escrow device
    device.set_escrow_admin_tail(claim.tail_hash->hash());
  }
  // Made by the approver, whose side it is on.
  if (state_->vouchers_kept()) set_voucher(device, approver_seqno, seqno);
  add_device(device, name);
  // The range ends at this link's own seqno, since the device it adds is the newest. Devices added
  // between the approver and this link are approved along with it.
  approve_newer_devices(approver_class.seqno(), approver_seqno, seqno.seqno(), seqno);
  // The maker is the approver, given as its seqno and then its class. An approver added at link 3
  // and approved into class 1 yields {3, 1}; for a device that adds itself the two are equal.
  settle_puk_rotation(new_puk(inner), seqno, pending,
                      PUKMaker{approver_seqno, approver_class.seqno()});
  return claim;
}

// The device renamed is the one whose key signed, so a link cannot rename another device.
void State::append_device_rename(const v1::OuterLink& fetched,
                                 const v1::InnerLinkDeviceRename& inner,
                                 const v1::LinkSignatures& signatures,
                                 const v1::DeviceNamePreimage* name) {
  const v1::OuterLink& outer =
      check_signed_link(fetched, inner, LinkType::USER_DEVICE_RENAME, signatures,
                        {{PREVIOUSLY_VALID, inner.base().kid()}});
  const DeviceEntry& device = find_signer(inner.base());

  check_device_name(inner.device_name(), name, outer.seqno());
  check_name_is_present(__func__, "user_device_rename", inner.device_name(), name);
  // The type comes from the stored entry, because it was fixed when the device was added.
  check_new_device_name_version(name, device.device_type());
  if (to_device_type(device.device_type()) == DeviceType::BACKUP_KEY) {
    refuse_user_link(__func__, "cannot rename backup key");
  }

  record_appended_link(*this, outer, &signatures);
  set_device_name(mutable_device(device), name);
}

// Turns lockdown on or off. The change is accepted only when all devices are in a single approval
// class, so that lockdown starts from a settled set, and the signer must itself be admitted under
// the current mode.
void State::append_set_lockdown(const v1::OuterLink& fetched, const v1::InnerLinkSetLockdown& inner,
                                const v1::LinkSignatures& signatures) {
  const v1::OuterLink& outer =
      check_signed_link(fetched, inner, LinkType::USER_SET_LOCKDOWN, signatures,
                        {{PREVIOUSLY_VALID, inner.base().kid()}});
  const DeviceEntry& signer = find_signer(inner.base());

  refuse_escrow_device_alone(__func__, signer);
  // Every accepted link is a real change, so the entries in `lockdown_changes` alternate between
  // on and off.
  if (inner.enabled() == IsLockdownEnabled()) {
    refuse_user_link(__func__, "Link sets lockdown mode to the state it was already in");
  }
  if (GetApprovalClassCount() > 1) {
    refuse_user_link(
        __func__, "Link enables or disables lockdown mode while some devices are still unapproved");
  }
  // The server may add a device of its own and revoke, unsigned, every device of the class, which
  // leaves its device the only class. Were it then free to end lockdown, its next key would be
  // taken for the user's.
  if (!lockdown_admits(signer)) {
    refuse_user_link(
        __func__,
        "Link in lockdown mode disables it from a device which has not yet been approved");
  }

  record_appended_link(*this, outer, &signatures);
  // Only the seqno is stored. It is skipped where the history was not kept from the root, since a
  // list that starts midway would misstate which mode applied to earlier links.
  if (state_->lockdown_history_kept()) state_->add_lockdown_changes(outer.seqno().seqno());
  // Cleared in both cases and set again only when enabling. Lockdown is then tied to the signer's
  // class, and disabling leaves no class behind.
  state_->clear_lockdown_mode_approval_class();
  if (inner.enabled()) *state_->mutable_lockdown_mode_approval_class() = signer.approved_by();
}

// Replaces the per-user key without changing any device. The link may also commit to a list of
// divulged generations, whose preimage the caller passes when it was given. An escrow device may
// sign this link with its administrator, who is read from the spare fields.
EASignatureAndTailCheck State::append_puk_rotate(const v1::OuterLink& fetched,
                                                 const v1::InnerLinkPerUserKeyRotate& inner,
                                                 const v1::LinkSignatures& signatures,
                                                 const v1::DivulgedSeedPreimage* divulged) {
  constexpr LinkType kType = LinkType::USER_PER_USER_KEY_ROTATE;
  const v1::OuterLink& outer = check_signed_link(fetched, inner, kType, signatures,
                                                 {{PREVIOUSLY_VALID, inner.base().kid()}});

  const bool pending = check_puk_rotation(inner.base(), new_puk(inner), kType, {});
  const DeviceEntry& signer = find_signer(inner.base());
  const PUKMaker maker = maker_of(signer);
  EASignatureAndTailCheck claim = check_cosignature(signer, outer, signatures, cosigner_of(inner));
  // Checked before anything is recorded, so a list that does not match the link refuses the whole
  // link.
  if (divulged) check_divulged_generations(inner, *divulged, outer.seqno());
  // Other links may defer their rotation. This one has no other purpose.
  if (!inner.has_puk()) {
    OV_THROW_AS("update_puks", kGeneric, kInvalidLink, "programming error, empty puk");
  }

  // Past this point the key is known to be present, so `settle_puk_rotation` can take its address
  // directly without going through `new_puk`.
  record_appended_link(*this, outer, &signatures);
  // Three cases: a list that was given is applied, a commitment without its list marks the list as
  // withheld, and a link with neither leaves both records as they were.
  if (divulged) {
    update_divulged_generations(divulged->value());
  } else if (!spare::kDivulgedCommitment.get(inner.spare_fields()).empty()) {
    // The server may hide the list from this reader; what it divulges is learned from the root.
    state_->set_divulged_list_withheld(true);
  }
  settle_puk_rotation(&inner.puk(), outer.seqno(), pending, maker);
  return claim;
}

}  // namespace orvane::user_sigchain
