// The steps that the actor's operations share, and the operations that need little else.

#include "user/user_actor.h"

#include "core/exceptions.h"
#include "core/str_cat.h"
#include "storage/sigchain_inbox.h"
#include "user/device_key_poster.h"
#include "user/post_link.h"
#include "user/user_info.h"

namespace orvane {

UserActor::UserActor(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(GetLog(), "UserActions") {}

LoadUserArg UserActor::self() const { return LoadUserArg(GCtx()->GetUID()); }

UserPtr UserActor::loadCached(const ContextPtr& ctx) const {
  return GetUserLoader()->LoadUser(ctx, self());
}

UserPtr UserActor::loadLatest(const ContextPtr& ctx) const {
  return GetUserLoader()->LoadUser(ctx, self().SetForceLatest());
}

void UserActor::dismissSigchainInbox(const ContextPtr& ctx, uint64_t seqno) const {
  if (GCtx()->HasOVDeviceID() && GCtx()->HasSigchainInbox()) {
    GCtx()->GetSigchainInbox()->Dismiss(ctx, seqno);
  }
}

std::optional<ErrorDesc> UserActor::staleReviewError(uint64_t reviewed_seqno, const User& user) {
  if (reviewed_seqno == user.GetSeqno()) return std::nullopt;
  return ErrorDesc(ErrorCode::kSigchainChangedSinceReview,
                   reviewed_seqno < user.GetSeqno()
                       ? StrCat("user sigchain has been updated since device review: ",
                                reviewed_seqno, " < ", user.GetSeqno())
                       : "provided seqno does not match most recent seqno");
}

IUserActor::OrWarning<> UserActor::CheckAccessLoss(const ContextPtr&,
                                                   const std::optional<AccessLoss>& loss,
                                                   bool acknowledged, uint64_t reviewed_seqno,
                                                   uint64_t current_seqno) const {
  if (!loss || (acknowledged && reviewed_seqno == current_seqno)) return nullptr;
  return AccessLossWarningError(
      ErrorDesc(ErrorCode::kAccessLossWarning,
                "Revoking these devices would cause permanent data loss and requires "
                "acknowledgement."),
      {*loss, current_seqno});
}

ErrorOrResult<IdentityAndDevices> UserActor::GetIdentityAndDevices(
    const ContextPtr& ctx, const std::optional<OVDeviceID>& device) const {
  return invokeWithErrorCapture(__func__, [&] {
    return UserInfo(GCtx()).LoadIdentityAndDevices(ctx, device ? *device : GCtx()->GetOVDeviceID());
  });
}

Status UserActor::RenameDevice(const ContextPtr& ctx, const std::string& name) const {
  return invokeWithErrorCapture(__func__, [&] {
    UserPtr user = loadCached(ctx);
    sigchain_utils::PostLinkWithRetry(
        GCtx(), ctx, "PostDeviceRename",
        [&](const ContextPtr&) { user->PostDeviceRename(ctx, name); },
        [&](const ContextPtr&) { user = loadLatest(ctx); });
  });
}

Status UserActor::RotatePUK(const ContextPtr& ctx, const std::vector<uint32_t>& divulge) const {
  return invokeWithErrorCapture(__func__, [&] { loadLatest(ctx)->PostPUKRotate(ctx, divulge); });
}

Status UserActor::RotateDeviceKey(const ContextPtr& ctx, DeviceKeyProvider& provider) const {
  Status status = invokeWithErrorCapture(
      __func__, [&] { GetDeviceKeyPoster()->RotateDeviceKey(ctx, provider); });
  if (status.IsError())
    OV_LOG_INFO(ctx, "unable to rotate device key: ", status.GetError().printf());
  return status;
}

Status UserActor::SetLockdownMode(const ContextPtr& ctx, bool enable) const {
  return invokeWithErrorCapture(__func__, [&]() -> Status {
    const UserPtr user = loadLatest(ctx);
    if (enable == user->IsLockdownEnabled()) {
      return ErrorDesc(ErrorCode::kGeneric,
                       "Attempt to set lockdown mode to a state it was already in");
    }
    if (user->GetApprovalClassCount() > 1) {
      return ErrorDesc(ErrorCode::kUnapprovedDevices,
                       "Cannot change lockdown mode while some devices are still unapproved. "
                       "Please approve or revoke unreviewed devices.");
    }
    user->PostSetLockdown(ctx, enable);
    return kSuccess;
  });
}

}  // namespace orvane
