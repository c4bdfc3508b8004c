/*
 * Fills one IdentityAndDevices for the signed-in user, along one of two paths. A user whose chain
 * loads gets devices, emails, account and fingerprint from it, then phone numbers from the key
 * server, then the escrow administrator. When the load throws UserHasNoSigchain, emails, phone
 * numbers and the account ID come from the key server instead, and the account's chain is searched
 * for an administrator. The helpers pass results on through the identity they fill, so order
 * matters: the administrator comes after the devices, whose list it may edit.
 */
#include "user/user_info.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/exceptions.h"
#include "host/manager.h"
#include "net/orvaned_client.h"
#include "proto/orvaned/v1/account_admin.pb.h"
#include "user/escrow_admin.h"
#include "user/user.h"
#include "user/user_fingerprint.h"

namespace orvane {
namespace {

// What the root link says was there from the start; only later links date a change.
constexpr uint64_t kRootSeqno = 1;

// The fingerprint has to be requested here, because LoadUserSigchainFingerprint expects a user who
// was loaded with it.
LoadUserArg latestWithFingerprint(const UserID& uid) {
  return LoadUserArg(uid).SetNeedFingerprint(true).SetForceLatest();
}

// With 7 as the highest dismissed link, link 8 is unseen and link 7 is not. Without a maximum,
// nothing counts as unseen.
bool isUnseen(uint64_t seqno, User::MaxDismissed max_dismissed) {
  return max_dismissed && *max_dismissed < seqno;
}

IdentityItem unverifiedItem(std::string value) { return {.value = std::move(value)}; }

void addPhoneNumbers(const v1::GetUserContactInfoResponse& contact, IdentityAndDevices& identity) {
  for (const v1::PhoneNumber& phone : contact.phone_numbers()) {
    identity.phone_numbers.push_back(unverifiedItem(phone.number()));
  }
  if (!contact.extension_id().id().empty()) {
    identity.extensions.push_back(
        {unverifiedItem(std::to_string(contact.extension_number().number())),
         contact.extension_id().id()});
  }
}

void addDevices(const User& user, const OVDeviceID& asking, User::MaxDismissed max_dismissed,
                IdentityAndDevices& identity) {
  for (BasicUserDeviceInfo& device :
       user.ToBasicUserDeviceInfos(user.GetAllDevices(), max_dismissed)) {
    // An asking device that is no longer active goes into the list with the others, and
    // `current_device_provisioned` stays as it was.
    if (device.active && device.device_id == asking.str()) {
      identity.current_device_provisioned = true;
      // Copies the name and type before the move below takes them away, and replaces the info that
      // came from the options.
      identity.current_device_info = {device.name, device.device_type};
      identity.current_device = std::move(device);
    } else {
      identity.devices.push_back(std::move(device));
    }
  }
}

void addAccount(const User& user, User::MaxDismissed max_dismissed, IdentityAndDevices& identity) {
  if (user.GetAccountID().empty()) return;
  identity.has_account = true;
  identity.account_id = user.GetAccountID();
  const client::LocalAccountMemberDetails& membership = user.AccountMemberDetails();
  // Membership that dates from link 1 gets no join time. From link 5 it gets one, and is unseen if
  // the dismissed maximum is below 5.
  if (const uint64_t seqno = membership.user_seqno().seqno(); seqno > kRootSeqno) {
    identity.account_joined_at = ShownLinkTime(membership.time().time());
    identity.account_unseen = isUnseen(seqno, max_dismissed);
  }
}

// Shows the escrow device that consent would add, in place of any that it would replace.
void plugDummyEscrowDevice(bool is_pq, IdentityAndDevices& identity) {
  // The search has to precede the append, or it could find the dummy itself. The replaced device
  // stays listed and loses only its mark.
  const auto replaced =
      std::ranges::find_if(identity.devices, &BasicUserDeviceInfo::is_active_escrow_device);
  if (replaced != identity.devices.end()) replaced->is_active_escrow_device = false;
  identity.devices.push_back({.device_id = kDummyEscrowDeviceID.str(),
                              .name = kEscrowDeviceName,
                              .device_type = DeviceType::ESCROW_DEVICE,
                              .active = true,
                              .needs_review = true,
                              .is_active_escrow_device = true,
                              .is_pqc = is_pq});
}

// Without a chain no devices have been listed, so the dummy is then the one entry.
void addEscrowAdmin(const EscrowAdminInfo& admin, bool consented, IdentityAndDevices& identity) {
  identity.escrow_admin = admin;
  identity.pending_escrow_consent = !consented;
  if (!consented) plugDummyEscrowDevice(admin.puk.IsPQ(), identity);
}

}  // namespace

UserInfo::UserInfo(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(GetLog(), "UserInfo") {}

IdentityAndDevices UserInfo::LoadIdentityAndDevices(const ContextPtr& ctx,
                                                    const OVDeviceID& device) const {
  IdentityAndDevices identity;
  // Until the chain says otherwise.
  identity.current_device_info = GCtx()->GetDeviceInfoFromOpts();

  const UserID uid = GCtx()->GetUID();
  const LoadUserArg arg = latestWithFingerprint(uid).SetEscrowForceLatest(true);
  std::shared_ptr<const User> user;
  // The try covers the load alone, so a UserHasNoSigchain from a later step would not be mistaken
  // for the user's own missing chain. Other failures of the load reach the caller.
  try {
    user = GetUserLoader()->LoadUser(ctx, arg);
  } catch (const UserHasNoSigchain&) {
    loadFromKeyserverWhenNotProvisioned(ctx, identity);
    return identity;
  }

  loadIdentityFromSigchain(ctx, *user, device, identity);
  loadPhoneNumbersFromKeyserver(ctx, identity);
  if (const auto admin = LoadDesignatedEscrowAdmin(ctx, GCtx(), user->AccountChain(), uid, arg)) {
    // If the user's chain does not match this administrator, consent is shown as pending and the
    // dummy device is added.
    addEscrowAdmin(*admin, user->MatchesDesignatedEscrowAdmin(ctx, *admin, *admin->user), identity);
  }
  return identity;
}

void UserInfo::loadIdentityFromSigchain(const ContextPtr& ctx, const User& user,
                                        const OVDeviceID& device,
                                        IdentityAndDevices& identity) const {
  const User::MaxDismissed max_dismissed = user.GetSigchainInboxMaxSeqnoDismissed(ctx);
  identity.seqno = user.GetSeqno();
  identity.lockdown_enabled = user.IsLockdownEnabled();
  identity.has_backup_key = user.HasActiveBackupKey();
  identity.pqc_enabled = user.IsPQC();
  addDevices(user, device, max_dismissed, identity);
  formatSigchainUserEmails(ctx, user, identity);
  addAccount(user, max_dismissed, identity);
  // This also reports the fingerprint to the inbox, which may notify handlers, so the load has an
  // effect beyond `identity`.
  identity.fingerprint = LoadUserSigchainFingerprint(ctx, user);
}

// Expects the changes oldest first and keeps the latest address in `current` until the next change
// closes it. With a at link 1, b at time 200 and c at time 300, a is closed at 200 and b at 300;
// after the reversal the history reads b, a, and `emails` holds c.
void UserInfo::formatSigchainUserEmails(const ContextPtr& ctx, const User& user,
                                        IdentityAndDevices& identity) const {
  const User::MaxDismissed max_dismissed = user.GetSigchainInboxMaxSeqnoDismissed(ctx);
  std::optional<IdentityItem> current;
  bool incomplete = false;
  for (const client::LocalEmailDetails& change : user.HistoricalEmailDetails()) {
    const int64_t time = ShownLinkTime(change.time().time());
    const uint64_t seqno = change.user_seqno().seqno();
    if (current) {
      current->replaced_at = time;
      identity.email_history.push_back(std::move(*current));
      // A moved-from optional still holds a value. Without the reset, a change skipped below would
      // leave a hollow item to be pushed into the history next time round.
      current.reset();
    }
    const bool has_address = !change.emails().empty();
    if (has_address && !change.emails(0).has_email_details()) {
      // The unreadable address has already closed the one before it, so the old address is not
      // shown as current; the gap itself gets no entry.
      incomplete = true;
      continue;
    }
    // A change without any address is kept as an item with an empty value. The root link gets 0
    // for its time.
    current = {.added_at = seqno > kRootSeqno ? time : 0,
               .in_sigchain = true,
               .unseen = isUnseen(seqno, max_dismissed),
               .value = has_address ? change.emails(0).email_details().email() : ""};
  }

  std::ranges::reverse(identity.email_history);
  if (current) identity.emails.push_back(std::move(*current));
  if (incomplete) {
    OV_LOG_ERROR(ctx, "Some emails have missing preimages, email history will be incomplete");
  }
}

void UserInfo::loadPhoneNumbersFromKeyserver(const ContextPtr& ctx,
                                             IdentityAndDevices& identity) const {
  try {
    addPhoneNumbers(GetOVClient()->GetUserContactInfo(ctx, GCtx()->GetUID()), identity);
  } catch (const HTTPResponseException& refusal) {
    OV_LOG_ERROR(ctx, refusal.ToErrorDesc().printf());
    // An escrow administrator may be denied a user's numbers, and can do without them.
    const bool denied = refusal.get_api_code() == OrvanedErrorCode::kPermissionDenied;
    // Under an escrowee manager a denial just leaves the numbers out; any other refusal fails the
    // whole load.
    if (!denied || !GetManager()->IsEscroweeManager()) throw;
  }
}

void UserInfo::loadFromKeyserverWhenNotProvisioned(const ContextPtr& ctx,
                                                   IdentityAndDevices& identity) const {
  // No refusal is caught here, since this answer is the main source for a user without a chain.
  const auto contact = GetOVClient()->GetUserContactInfo(ctx, GCtx()->GetUID());
  for (const v1::EmailAddress& address : contact.emails()) {
    identity.emails.push_back(unverifiedItem(address.email()));
  }
  addPhoneNumbers(contact, identity);
  // Has to be set before the escrow step, which loads the chain of this account.
  identity.account_id = contact.account_id().id();
  handleEscrowWhenNotProvisioned(ctx, identity);
}

void UserInfo::handleEscrowWhenNotProvisioned(const ContextPtr& ctx,
                                              IdentityAndDevices& identity) const {
  // addEscrowAdmin, the one step that changes `identity`, comes last, so a failed lookup leaves
  // what the key server supplied intact.
  try {
    const UserID uid = GCtx()->GetUID();
    const account_sigchain::State account =
        GetUserLoader()->LoadAccountChain(ctx, identity.account_id, uid, /*force_latest=*/true);
    if (const auto admin =
            LoadDesignatedEscrowAdmin(ctx, GCtx(), account, uid, latestWithFingerprint(uid))) {
      addEscrowAdmin(*admin, /*consented=*/false, identity);
    }
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): see below
    // The user may have no account. If they have an administrator after all, the inbox asks for
    // their consent once they have a chain.
  }
}

}  // namespace orvane
