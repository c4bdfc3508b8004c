#include "loader/escrow_device.h"

#include "core/exceptions.h"
#include "core/proto_values.h"
#include "loader/user_loader.h"
#include "net/device_key_request.h"
#include "user/owed_puk_rotation.h"
#include "user/pending_revocation.h"

namespace orvane {

using user_sigchain::State;

bool escrowDeviceNeedsRotation(const ContextPtr& ctx, const User& user,
                               const User::Device& own_device, const EscrowAdminInfo& admin,
                               const User::Device& escrow_device) {
  // A replacement made here could read less history than the present device.
  if (State::approval_class(escrow_device) < State::approval_class(own_device)) return false;
  if (escrow_device.escrow_admin_puk_generation().value() != admin.puk_generation) return true;

  const v1::KID& signed_by = escrow_device.latest_keys_signed_by();
  const User::Device* signer = user.find_device_by_signing_kid_optional(
      signed_by, ShouldAllowRevoked::kYes, ShouldAllowRotated::kYes);
  if (!signer) return false;
  if (!signer->active() || signer->keys().signing().kid() != signed_by.kid()) return true;

  return admin.puk.IsPQ() && !user_sigchain::is_pqc_device(escrow_device) &&
         user.GCtx()->GetInitAuthOptions().enable_pqc && ctx->GetDeviceKey().HasPQ();
}

namespace {

// What a change of `escrow_device` is made for; a revocation has no administrator.
OwedPUKRotation::EscrowDeviceChange ChangeOf(const User::Device& escrow_device,
                                             const EscrowAdminInfo* admin, bool rotation = false) {
  OwedPUKRotation::EscrowDeviceChange change{
      .escrow_device_id = FromProto(escrow_device.device_id()).str(), .rotation = rotation};
  if (admin) {
    change.admin_uid = admin->id;
    change.admin_puk_generation = admin->puk_generation;
  }
  return change;
}

// The same change, accepted by the server on this tail and never shown, would be kept back again,
// and each replacement hands the server a new escrow device key: it waits for the chain to move on.
bool IsWithheld(const ContextPtr& ctx, const User& user,
                const OwedPUKRotation::EscrowDeviceChange& change) {
  return OwedPUKRotation(user.GCtx()).IsWithheldEscrowDeviceChange(ctx, user, change);
}

// Sends `change`, which revokes `to_revoke`, through `post`. The revocation is this device's own
// doing, not the user's: once every post that revokes the escrow device has failed, this change or
// another, in this process or another, it holds back no new key of the user's, and the next load
// makes it again if it is still due.
void SendChange(const ContextPtr& ctx, const User& user,
                const OwedPUKRotation::EscrowDeviceChange& change, const User::DeviceIDs& to_revoke,
                const std::function<void(const ContextPtr&, User::SentLink*)>& post) {
  const OwedPUKRotation owed(user.GCtx());
  PendingRevocation(user.GCtx()).ForgetIfFailed(ctx, to_revoke, [&](const ContextPtr& own_accord) {
    owed.Send(own_accord, user, change, nullptr,
              [&](User::SentLink* sent) { post(own_accord, sent); });
  });
}

}  // namespace

bool ReplaceEscrowDevice(const ContextPtr& ctx, const User& user, const EscrowAdminInfo& admin,
                         const User::Device& escrow_device) {
  const auto change = ChangeOf(escrow_device, &admin);
  if (IsWithheld(ctx, user, change)) return false;
  // Before the change is recorded as on its way.
  user.RefuseClassicalHeir(__func__, User::Heir::kEscrowDevice,
                           user.EscrowDeviceKeyIsPQ(admin.puk));
  const User::DeviceIDs to_revoke{FromProto(escrow_device.device_id())};
  SendChange(ctx, user, change, to_revoke, [&](const ContextPtr& sending, User::SentLink* sent) {
    user.PostEscrowDevice(sending, UserID(admin.id), admin.puk, admin.user->TailLinkHash(),
                          to_revoke, sent);
  });
  return true;
}

bool RevokeEscrowDevice(const ContextPtr& ctx, const User& user,
                        const User::Device& escrow_device) {
  const auto change = ChangeOf(escrow_device, nullptr);
  if (IsWithheld(ctx, user, change)) return false;
  const User::DeviceIDs to_revoke{FromProto(escrow_device.device_id())};
  SendChange(ctx, user, change, to_revoke, [&](const ContextPtr& sending, User::SentLink* sent) {
    user.PostDeviceRevoke(sending, to_revoke, sent);
  });
  try {
    ClearDeviceKeyForUser(ctx, user.GCtx(), UserID(escrow_device.escrow_admin().id()),
                          /*phase2=*/true);
  } catch (...) {  // NOLINT(bugprone-empty-catch): see below
    // The revocation stands, whatever is left in the secret store.
  }
  return true;
}

bool UserLoader::RotateEscrowDeviceIfNeeded(const ContextPtr& ctx, GlobalContext* gctx,
                                            const User& user, const DeviceKey& admin_key) {
  const auto refuse = [&, operation = __func__](std::string_view reason) {
    const LabelingLogger logger(gctx->GetLog(), StrCat("UserLoader::", operation));
    OV_LOG_AS(logger, operation, ctx, kError, reason);
    return false;
  };

  if (!user.Self()) return refuse("user is not Self, aborting");
  const std::optional<User::Device> device = user.GetActiveEscrowDevice();
  if (!device) return refuse("user is does not have an active escrow device");
  if (device->keys().signing().kid() != ctx->GetDeviceKey().PublicSigningKey().to_string()) {
    return refuse("current escrow admin device doesn't match device in Context");
  }

  const UserID uid = user.GetUserID();
  const auto admin = LoadDesignatedEscrowAdmin(ctx, gctx, user.AccountChain(), uid,
                                               LoadUserArg(uid).SetEscrowForceLatest(true));
  if (!admin) return refuse("cannot load current escrow admin");
  if (!user.MatchesDesignatedEscrowAdmin(ctx, *admin, *admin->user)) {
    return refuse("current escrow admin doesn't match");
  }

  if (!escrowDeviceNeedsRotation(ctx, user, *device, *admin, *device)) return false;
  // Recorded as the load's changes are: each rotation hands the server another escrow device key
  // and another generation of the user's key, so one that it keeps back is not posted again.
  const auto change = ChangeOf(*device, &*admin, /*rotation=*/true);
  if (IsWithheld(ctx, user, change)) return false;
  // Before the change is recorded as on its way.
  user.RefuseClassicalHeir(__func__, User::Heir::kEscrowDevice,
                           user.EscrowDeviceKeyIsPQ(admin->puk));
  OwedPUKRotation(gctx).Send(ctx, user, change, nullptr, [&](User::SentLink*) {
    user.PostEscrowDeviceRotate(ctx, UserID(admin->id), admin->puk, admin->user->TailLinkHash(),
                                admin_key);
  });
  return true;
}

}  // namespace orvane
