// The steps that the actor's operations share, and the operations that need little else.

#include "user/user_actor.h"

#include <exception>
#include <gsl/util>
#include <optional>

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

namespace {

// Each thread keeps the request for the last signed-in user that it asked for: nearly every action
// asks the cache for that user first, and the request is a message of its own to build and destroy.
struct SelfRequest {
  std::optional<LoadUserArg> arg;
  // Set while a load is under way with `arg`, which a nested load must then leave alone.
  bool in_use = false;
};

thread_local SelfRequest t_self_request;

}  // namespace

UserPtr UserActor::loadCached(const ContextPtr& ctx) const {
  const UserID uid = GCtx()->GetUID();
  SelfRequest& kept = t_self_request;
  if (kept.in_use) return GetUserLoader()->LoadUser(ctx, LoadUserArg(uid));
  if (!kept.arg || kept.arg->ToIPCRequestArg().uid() != uid.str()) kept.arg.emplace(uid);
  kept.in_use = true;
  const auto release = gsl::finally([&kept] { kept.in_use = false; });
  return GetUserLoader()->LoadUser(ctx, *kept.arg);
}

// The actions that post a link, and so may box a new key to the escrow device, look the escrow
// administrator up as the server has them now: another device of the user may have seen them begin
// lockdown anew, or move their key on, where this one's memory holds them as they were.
UserPtr UserActor::loadLatest(const ContextPtr& ctx) const {
  return GetUserLoader()->LoadUser(ctx, self().SetForceLatest().SetEscrowForceLatest(true));
}

// The load that looks for an action's link on the chain follows the one before the action, which
// looked the administrator up a moment ago: it takes them as that load left them.
UserPtr UserActor::loadAfterPost(const ContextPtr& ctx) const {
  return GetUserLoader()->LoadUser(ctx, self().SetForceLatest());
}

void UserActor::dismissSigchainInbox(const ContextPtr& ctx, uint64_t seqno,
                                     const User& user) const {
  SigchainInbox* inbox = ownInbox();
  if (!inbox) return;
  if (ctx->IsTrue(User::FoundDevicesDecidedFlag(user.GetSeqno()))) {
    inbox->Dismiss(ctx, seqno);
    return;
  }
  const User::Device* own =
      user.FindDeviceEntryByID(GCtx()->GetOVDeviceID(), ShouldAllowRevoked::kNo);
  inbox->DismissKeepingFound(ctx, seqno, own ? own->seqno().seqno() : 0);
}

SigchainInbox* UserActor::ownInbox() const {
  const bool has = GCtx()->HasOVDeviceID() && GCtx()->HasSigchainInbox();
  return has ? GCtx()->GetSigchainInbox() : nullptr;
}

UserPtr UserActor::loadShowing(const ContextPtr& ctx, std::string_view action,
                               const User::SentLink& sent) const {
  UserPtr latest = loadAfterPost(ctx);
  if (!latest->Carries(ctx, sent)) {
    OV_THROW_AS(action, kSigchainChangedSinceReview, kChainState,
                "the key server accepted the link at seqno ", sent.seqno,
                ", but the chain does not show it (it ends at ", latest->GetSeqno(), ")");
  }
  return latest;
}

std::shared_ptr<const User> UserActor::postUnlessDone(const ContextPtr& ctx,
                                                      std::string_view action,
                                                      const std::function<void()>& post,
                                                      const IsDone& done) const {
  try {
    post();
    return nullptr;
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    std::shared_ptr<const User> latest;
    try {
      latest = loadAfterPost(ctx).get();
    } catch (...) {
      OV_LOG_ERROR(ctx, "unable to learn whether the link reached the chain: ",
                   ExceptionToErrorDesc(action, std::current_exception()).printf());
    }
    if (!latest || !done(*latest)) std::rethrow_exception(failure);
    OV_LOG_INFO(ctx, action, ": the chain shows it done although its post failed");
    return latest;
  }
}

UserPtr UserActor::postAndConfirm(const ContextPtr& ctx, std::string_view action,
                                  User::SentLink& sent, const Post& post) const {
  std::shared_ptr<const User> shown = postUnlessDone(
      ctx, action, [&] { post(&sent); },
      [&](const User& latest) { return latest.Carries(ctx, sent); });
  return shown ? UserPtr(std::move(shown)) : loadShowing(ctx, action, sent);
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
    // Renamed by an earlier attempt whose answer was lost, or already so named: posting would
    // give the device the next version of its own name.
    const auto named = [&](const User& user) {
      const User::Device* device =
          user.FindDeviceEntryByID(GCtx()->GetOVDeviceID(), ShouldAllowRevoked::kNo);
      return device && device->name().name() == name;
    };
    UserPtr user = loadCached(ctx);
    User::SentLink sent;
    const auto post = [&] {
      sigchain_utils::PostLinkWithRetry(
          GCtx(), ctx, "PostDeviceRename",
          [&](const ContextPtr&) {
            if (!named(*user)) user->PostDeviceRename(ctx, name, &sent);
          },
          [&](const ContextPtr&) { user = loadLatest(ctx); });
    };
    if (postUnlessDone(ctx, "RenameDevice", post, named)) return;
    if (sent.seqno != 0 && !named(*user)) loadShowing(ctx, "RenameDevice", sent);
  });
}

Status UserActor::RotatePUK(const ContextPtr& ctx, const std::vector<uint32_t>& divulge) const {
  return invokeWithErrorCapture(__func__, [&] {
    const UserPtr user = loadLatest(ctx);
    User::SentLink sent;
    postAndConfirm(ctx, "RotatePUK", sent,
                   [&](User::SentLink* link) { user->PostPUKRotate(ctx, divulge, link); });
  });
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
    // Done only once the chain shows it: a server that keeps the link back would otherwise have
    // the user believe that the devices it adds stay outside.
    User::SentLink sent;
    postAndConfirm(ctx, "SetLockdownMode", sent,
                   [&](User::SentLink* link) { user->PostSetLockdown(ctx, enable, link); });
    return kSuccess;
  });
}

}  // namespace orvane
