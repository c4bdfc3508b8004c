// What the signed-in user's own device does after each load of their chain.

#include "host/manager.h"
#include "loader/escrow_device.h"
#include "loader/load_user_context.h"
#include "storage/sigchain_inbox.h"

namespace orvane {
namespace {

// The notice that the account has an administrator to whom the user has yet to consent.
std::optional<client::EscrowInboxState> PendingConsent(
    const ContextPtr& ctx, const User& user, const std::optional<EscrowAdminInfo>& admin) {
  if (!admin || user.MatchesDesignatedEscrowAdmin(ctx, *admin, *admin->user)) return std::nullopt;
  client::EscrowInboxState notice;
  notice.mutable_seqno()->set_seqno(user.GetSeqno());
  *notice.mutable_designated_escrow_admin() = GroupMemberToProto({admin->id, admin->type});
  notice.mutable_designated_escrow_admin_earliest_puk_generation()->set_value(
      admin->lockdown_generation);
  return notice;
}

// Whether a link that hands on this device's history waits for a box owed to it that has not come:
// until it comes, no such link can go out.
bool HandOnAwaitsBoxes(const User& user) {
  // Asked first since it costs the same whatever the chain holds: a device with every seed it
  // should hold awaits nothing, and only one that lacks some pays for the walk that says which.
  if (user.HasAccessiblePUKs()) return false;
  std::vector<uint32_t> lacking;
  user.GetAccessiblePUKs(&lacking);
  return !lacking.empty() && !user.OwedPUKs(lacking).empty();
}

// Whether `escrow_device` was made for the member that `admin` is, whatever key of theirs it names.
// Whether it was made for their chain, and for a key no older than their lockdown, is what the
// consent asks; this is only whether the account still names them.
bool WasMadeForMember(const User::Device& escrow_device, const EscrowAdminInfo& admin) {
  return GroupMemberFromProto(escrow_device.escrow_admin()) == GroupMember(admin.id, admin.type);
}

// Whether the user's escrow device, made for the member that `admin` is, was made under a key of
// theirs older than the one their lockdown now begins at: the consent is asked for anew.
bool MadeBeforeLockdownBegunAnew(const User& user, const std::optional<EscrowAdminInfo>& admin) {
  const std::optional<User::Device> escrow_device = user.GetActiveEscrowDevice();
  return admin && escrow_device && WasMadeForMember(*escrow_device, *admin) &&
         escrow_device->escrow_admin_puk_generation().value() < admin->lockdown_generation;
}

}  // namespace

bool LoadUserContext::postProcessUserLoad(const ContextPtr& ctx, const User& user, bool current) {
  if (inbox_update_) inbox_update_->ChainEnded(user.GetSeqno());
  out_state_.set_key_maintenance_failed(false);
  const bool may_act =
      user.Self() && !load_arg_.GetNoMutationDuringLoad() && !GetManager()->IsEscroweeManager();
  const User::Device* own_device =
      may_act ? user.FindDeviceEntryByID(GCtx()->GetOVDeviceID(), ShouldAllowRevoked::kYes)
              : nullptr;

  // A user behind the one the cache keeps tells the inbox nothing: the load beside this one that
  // verified the kept user took that user's links, consent and keys in, and what this user says of
  // them is older. Whatever of their chains this load brought beyond the kept user, the inbox has
  // not seen, so the next load takes it in. A revocation of this device stands in any chain.
  if (!own_device || !own_device->active()) {
    if (inbox_update_ && current) {
      // A device about to join boxes the new key that its link brings to every device on the
      // chain: it has to know already what a device on it would, that the escrow device is to get
      // none while the consent is asked for anew. Nothing else of the consent is decided here: a
      // device that has not joined has reviewed no escrow device yet.
      if (may_act && !own_device && escrow_admin_loaded_ &&
          MadeBeforeLockdownBegunAnew(user, escrow_admin_)) {
        inbox_update_->ObserveEscrowAdmin(PendingConsent(ctx, user, escrow_admin_));
      }
      GCtx()->GetSigchainInbox()->ApplyBatchUpdateAndStore(ctx, *inbox_update_);
    }
    if (own_device) GCtx()->OnLogoutAndDeprovision(ctx);
    return false;
  }
  // Nor would such a user have keys made, an escrow device replaced or revoked, on the word of
  // chains older than this device knows: the next load acts.
  if (!current || !GCtx()->HasSigchainInbox()) return false;

  SigchainInbox& inbox = *GCtx()->GetSigchainInbox();
  if (inbox_update_) inbox_update_->ObserveEscrowAdmin(PendingConsent(ctx, user, escrow_admin_));
  inbox.FlushNotifications(ctx, user, inbox_update_ ? &*inbox_update_ : nullptr);

  // New keys would also go to devices, or an administrator, that the user has not looked at yet.
  // A consent still awaited holds back all but the revocation of an escrow device made for an
  // administrator whom the account no longer names: that would otherwise wait for the consent,
  // perhaps for ever, while each new key reached the former administrator.
  const SigchainInbox::Unread unread = inbox.ReadUnread(ctx);
  if (unread.links) return false;
  try {
    return maintainKeys(ctx, user, *own_device, /*consent_awaited=*/unread.consent);
  } catch (const std::exception& failure) {
    // The user is loaded all the same, and the next load tries again.
    OV_LOG_INFO(ctx, "key maintenance failed: ", failure.what());
    out_state_.set_key_maintenance_failed(true);
    return false;
  }
}

// Posts one link at most: a second one would have to follow a tail that `user` does not have.
bool LoadUserContext::maintainKeys(const ContextPtr& ctx, const User& user,
                                   const User::Device& own_device, bool consent_awaited) {
  const std::optional<User::Device> escrow_device = user.GetActiveEscrowDevice();
  if (escrow_device && escrow_admin_loaded_) {
    // An escrow device stays only for the administrator whom the account names, at whatever
    // generation of their key: one made for anyone else is revoked, as when the account names
    // nobody, and a consent to the one it names now is asked for anew. A change that the server
    // keeps back withholds any rotation beside it as well.
    if (!escrow_admin_ || !WasMadeForMember(*escrow_device, *escrow_admin_)) {
      return RevokeEscrowDevice(ctx, user, *escrow_device);
    }
    if (consent_awaited) return false;
    const EscrowAdminInfo& admin = *escrow_admin_;
    if (user.MatchesDesignatedEscrowAdmin(ctx, admin, *admin.user) &&
        escrowDeviceNeedsRotation(ctx, user, own_device, admin, *escrow_device)) {
      // A replacement whose key could not take the history that this device hands on is never
      // made, at this load or a later one, and one that waits for a box of that history is made
      // once it comes: meanwhile the escrow device stays as it is, and holds back no new key that
      // is due, such as the one a revocation calls for.
      if (HandOnAwaitsBoxes(user)) {
        OV_LOG_INFO(ctx,
                    "the escrow device is not replaced yet: this device's history lacks a "
                    "per-user key that it is still to be sent");
      } else if (user.RefusesClassicalHeir(User::Heir::kEscrowDevice,
                                           user.EscrowDeviceKeyIsPQ(admin.puk))) {
        OV_LOG_INFO(ctx,
                    "the escrow device is not replaced: its new key would be classical, and this "
                    "device's history holds post-quantum per-user keys");
      } else {
        return ReplaceEscrowDevice(ctx, user, admin, *escrow_device);
      }
    }
  }
  if (consent_awaited) return false;
  return user.RotatePUKIfNeeded(ctx);
}

}  // namespace orvane
