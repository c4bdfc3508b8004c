// The user's decisions on devices and on escrow.

#include <algorithm>
#include <set>

#include "core/exceptions.h"
#include "core/proto_values.h"
#include "core/str_cat.h"
#include "net/device_key_request.h"
#include "storage/sigchain_inbox.h"
#include "user/pending_revocation.h"
#include "user/post_link.h"
#include "user/user_actor.h"

namespace orvane {
namespace {

using DeviceIDs = IUserActor::DeviceIDs;

bool isRevoked(const User& user, const OVDeviceID& id) {
  const User::Device* device = user.FindDeviceEntryByID(id, ShouldAllowRevoked::kYes);
  return device && !device->active();
}

// Whether every one of `ids` is revoked; true for none.
bool allRevoked(const User& user, const DeviceIDs& ids) {
  return std::ranges::all_of(ids, [&](const OVDeviceID& id) { return isRevoked(user, id); });
}

// Each of `ids` once, unless it is revoked.
DeviceIDs notYetRevoked(const User& user, const DeviceIDs& ids) {
  std::set<OVDeviceID> pending(ids.begin(), ids.end());
  std::erase_if(pending, [&](const OVDeviceID& id) { return isRevoked(user, id); });
  return {pending.begin(), pending.end()};
}

void addIfAbsent(DeviceIDs& ids, const OVDeviceID& id) {
  if (std::ranges::count(ids, id) == 0) ids.push_back(id);
}

GroupMember designatedAdmin(const User& user) {
  return GroupMemberFromProto(user.AccountChain().get_escrow_admin());
}

LoadUserArg adminLoadArg(const BasicEscrowAdminInfo& admin) {
  return LoadUserArg(UserID(admin.id)).SetNeedAccount(true).AddNeedPQKeyType(v1::PUK_PQ_ENCRYPTION);
}

// `action` names the caller in the error for an administrator without a device.
void postEscrowDevice(const ContextPtr& ctx, const User& user, const User& admin,
                      const DeviceIDs& to_revoke, std::string_view action, User::SentLink* sent) {
  const auto admin_puk = admin.GetLatestPUKPublicHalf(/*allow_stranded=*/false);
  if (!admin_puk) OV_THROW(kGeneric, kNone, "ea puk is std::nullopt during ", action);
  user.PostEscrowDevice(ctx, admin.GetUserID(), *admin_puk, admin.TailLinkHash(), to_revoke, sent);
}

// Passing a post-quantum user on to a classical administrator would weaken their keys, whether or
// not one came before: the per-user key cannot be boxed to such an escrow device at all.
bool adminMustUpgrade(const User& user, const User* admin) {
  return admin && !admin->IsPQC() && user.IsPQC();
}

constexpr const char* kAdminMustUpgrade = "Escrow Admin user must upgrade to PQ to continue.";

// Whether there is anything to post.
bool hasApprovalOrRevocation(const User& user, const DeviceIDs& to_revoke) {
  return !user.GetDevicesToReview().empty() || !to_revoke.empty();
}

void postApprovalOrRevocation(const ContextPtr& ctx, const User& user, const DeviceIDs& to_revoke,
                              const std::optional<DeviceKey>& admin_key, User::SentLink* sent) {
  if (!user.GetDevicesToReview().empty()) {
    admin_key ? user.PostDeviceApproveFromEscrowDevice(ctx, to_revoke, *admin_key, sent)
              : user.PostDeviceApprove(ctx, to_revoke, sent);
    return;
  }
  admin_key ? user.PostDeviceRevokeFromEscrowDevice(ctx, to_revoke, *admin_key, sent)
            : user.PostDeviceRevoke(ctx, to_revoke, sent);
}

// Whether every link after `reviewed` is this device's own: the link that added it, which only its
// own key can have made, or `own`.
bool onlyOwnLinksSince(const ContextPtr& ctx, const User& user, uint64_t reviewed,
                       const OVDeviceID& self, const User::SentLink& own) {
  const User::Device* device = user.FindDeviceEntryByID(self, ShouldAllowRevoked::kNo);
  for (uint64_t seqno = reviewed + 1; seqno <= user.GetSeqno(); ++seqno) {
    const bool added_self = device && device->seqno().seqno() == seqno;
    if (!added_self && !(seqno == own.seqno && user.Carries(ctx, own))) return false;
  }
  return true;
}

// Runs `post`, which revokes `own_accord` by this device's doing, not on the user's word: where it
// fails, they are forgotten as after a failed revocation of the load's own. A link that the server
// accepted and does not show leaves them recorded.
void postOfOwnAccord(GlobalContext* gctx, const ContextPtr& ctx, const DeviceIDs& own_accord,
                     const std::function<void(const ContextPtr&)>& post) {
  if (own_accord.empty()) return post(ctx);
  PendingRevocation(gctx).ForgetIfFailed(ctx, own_accord, post);
}

}  // namespace

IUserActor::OrWarning<> UserActor::RevokeDevice(const ContextPtr& ctx, const DeviceIDs& devices,
                                                uint64_t seqno, bool acknowledged) const {
  return invokeWithErrorCapture(__func__, [&]() -> OrWarning<> {
    UserPtr user = loadCached(ctx);
    OrWarning<> allowed = nullptr;
    // What the first attempt would find, without the frame of posting: nothing to post.
    if (allRevoked(*user, devices)) return allowed;
    bool posted = false;
    const auto attempt = [&](const ContextPtr&) {
      // An earlier attempt whose answer was lost may have revoked them already.
      const DeviceIDs pending = notYetRevoked(*user, devices);
      if (pending.empty()) return;
      // An escrow device that is no longer the account's goes with them: the new key that the
      // revocation makes must not reach its administrator. It goes whatever the user says,
      // so only what the devices they named take away is theirs to acknowledge.
      DeviceIDs revoked = pending;
      DeviceIDs going_anyway;
      if (const auto former = user->FormerEscrowDevice()) {
        addIfAbsent(revoked, *former);
        going_anyway.push_back(*former);
      }
      const auto loss =
          user->ComputeAccessLossOnRevoke(revoked, going_anyway, /*include_current=*/false);
      allowed = CheckAccessLoss(ctx, loss, acknowledged, seqno, user->GetSeqno());
      if (allowed.IsError()) return;
      posted = true;
      user->WithFormerEscrowDevice(ctx, pending,
                                   [&](const ContextPtr& sending, const DeviceIDs& ids) {
                                     user->PostDeviceRevoke(sending, ids);
                                   });
    };
    const auto post = [&] {
      sigchain_utils::PostLinkWithRetry(GCtx(), ctx, "RevokeDevice", attempt,
                                        [&](const ContextPtr&) { user = loadLatest(ctx); });
    };
    const std::shared_ptr<const User> shown = postUnlessDone(
        ctx, "RevokeDevice", post, [&](const User& latest) { return allRevoked(latest, devices); });
    if (allowed.IsError() || !posted) return allowed;
    // A reload on the way, after a failed post or before a retry, may have shown them revoked
    // already; if this device was among them, that load logged it out, and there is no device left
    // to load the chain as.
    if (shown || allRevoked(*user, devices)) return allowed;

    // The load that finds this device revoked logs the user out; one that does not find it revoked
    // must not report it so.
    const UserPtr latest = loadLatest(ctx);
    if (!allRevoked(*latest, devices)) {
      return ErrorDesc(ErrorCode::kSigchainChangedSinceReview,
                       StrCat("the key server accepted the revocation, but the chain does not show "
                              "it (it ends at ",
                              latest->GetSeqno(), "); no new key goes to those devices meanwhile"));
    }
    return allowed;
  });
}

IUserActor::OrWarning<ReviewIdentityAndDevicesResult> UserActor::ReviewIdentityAndDevices(
    const ContextPtr& ctx, const ReviewedIdentity& reviewed, bool escrow_action,
    const std::optional<DeviceKey>& admin_key) const {
  return invokeWithErrorCapture(__func__, [&]() -> OrWarning<ReviewIdentityAndDevicesResult> {
    const UserPtr user = loadLatest(ctx);
    if (const auto stale = staleReviewError(reviewed.seqno, *user)) return *stale;
    if (!user->FindDeviceEntryByID(GCtx()->GetOVDeviceID(), ShouldAllowRevoked::kNo)) {
      return ErrorDesc(ErrorCode::kGeneric, "current device is not provisioned");
    }

    ReviewedIdentity decision = reviewed;
    // A device that is revoked already, by whomever, needs no decision, and the review must not
    // fail for it.
    decision.to_revoke = user->WithoutRevoked(decision.to_revoke);
    const ErrorOrResult<EscrowActionResult> escrow =
        escrow_action ? calculateEscrowAction(ctx, *user, decision) : EscrowActionResult();
    if (escrow.IsError()) return escrow.GetError();

    const auto loss = user->ComputeAccessLossOnRevoke(
        decision.to_revoke, escrow.GetResult().left_out, /*include_current=*/true);
    const OrWarning<> allowed = CheckAccessLoss(ctx, loss, decision.acknowledge_access_loss,
                                                decision.seqno, user->GetSeqno());
    if (allowed.IsError()) return allowed.GetError();

    // An escrow device that goes although the user did not name it goes by this device's doing:
    // a link that fails leaves no record of it on the user's word.
    DeviceIDs own_accord;
    for (const OVDeviceID& id : escrow.GetResult().left_out) {
      if (std::ranges::count(decision.to_revoke, id) != 0 &&
          std::ranges::count(reviewed.to_revoke, id) == 0) {
        own_accord.push_back(id);
      }
    }
    DeviceIDs decided = decision.to_revoke;
    std::erase_if(decided,
                  [&](const OVDeviceID& id) { return std::ranges::count(own_accord, id) != 0; });

    // A revocation that did not reach the chain, and that the user has not made again, is dropped.
    const PendingRevocation pending(GCtx());
    pending.KeepAllBut(ctx, decision.to_revoke);
    // The devices that this device found as it joined the chain, kept or rejected, stay to be
    // reviewed until the chain shows the link that carries this decision: a link refused or kept
    // back, or a kill before it is shown, leaves them so, and none of them passes for the account's
    // escrow device meanwhile. Those rejected are recorded first. That link alone may bring a new
    // key generation before then, as the decision says who receives it; but only if the user was
    // shown them: a start of the chain cut short has yet to bring them back.
    ContextPtr deciding = ctx;
    if (user->HasFoundDevicesToReview(ctx)) {
      pending.Record(ctx, decided);
      if (const SigchainInbox* inbox = ownInbox(); inbox && !inbox->IsStartingChain(ctx)) {
        deciding = ctx->Clone();
        deciding->SetBoolValue(User::FoundDevicesDecidedFlag(user->GetSeqno()), true);
      }
    }
    // Recorded on the user's word before the post records them again in a context of this
    // device's own accord, the devices they decided on keep that mark.
    if (!own_accord.empty()) pending.Record(deciding, decided);
    return applyReview(deciding, *user, decision.to_revoke, own_accord, escrow.GetResult(),
                       admin_key);
  });
}

IUserActor::OrWarning<ReviewIdentityAndDevicesResult> UserActor::applyReview(
    const ContextPtr& ctx, const User& user, const DeviceIDs& to_revoke,
    const DeviceIDs& own_accord, const EscrowActionResult& escrow,
    const std::optional<DeviceKey>& admin_key) const {
  // The devices that the user decided on are approved or revoked all the same, and a former
  // administrator's escrow device goes.
  const User* admin = escrow.escrow_admin_user.get();
  const bool admin_must_upgrade = adminMustUpgrade(user, admin);

  User::SentLink sent;
  if (admin && !admin_must_upgrade) {
    postAndConfirm(ctx, "ReviewIdentityAndDevices", sent, [&](User::SentLink* link) {
      postOfOwnAccord(GCtx(), ctx, own_accord, [&](const ContextPtr& sending) {
        postEscrowDevice(sending, user, *admin, to_revoke, "review", link);
      });
    });
  } else {
    ErrorOrResult<User::SentLink> outcome =
        approveOrRevoke(ctx, user, to_revoke, own_accord, admin_key);
    if (outcome.IsError()) return outcome.GetError();
    sent = std::move(outcome).GetResult();
  }
  const bool posted = sent.seqno != 0;

  forgetFormerAdmin(ctx, escrow.clear_key_user);
  // What the user decided on, and the link that carried it out: no later link of the server's.
  // Also when the consent has to wait for the administrator's upgrade: the decisions on the devices
  // are on the chain all the same, and the consent's notice is not among what is dismissed.
  dismissSigchainInbox(ctx, posted ? sent.seqno : user.GetSeqno(), user);
  if (admin_must_upgrade) return ErrorDesc(ErrorCode::kUpgradeRequired, kAdminMustUpgrade);
  return ReviewIdentityAndDevicesResult{posted};
}

ErrorOrResult<User::SentLink> UserActor::approveOrRevoke(
    const ContextPtr& ctx, const User& user, const DeviceIDs& to_revoke,
    const DeviceIDs& own_accord, const std::optional<DeviceKey>& admin_key) const {
  if (!hasApprovalOrRevocation(user, to_revoke)) return User::SentLink();
  User::SentLink sent;
  try {
    postAndConfirm(ctx, "ReviewIdentityAndDevices", sent, [&](User::SentLink* link) {
      postOfOwnAccord(GCtx(), ctx, own_accord, [&](const ContextPtr& sending) {
        postApprovalOrRevocation(sending, user, to_revoke, admin_key, link);
      });
    });
    return sent;
  } catch (const SigchainServerError& refusal) {
    OV_LOG_ERROR(ctx, refusal.ToErrorDesc().printf());
    if (refusal.get_api_code() != OrvanedErrorCode::kSigchainConflict) return refusal.ToErrorDesc();
  }

  // Another link came first. That is as good as ours only if it left nothing of the decision
  // undone.
  const UserPtr latest = loadLatest(ctx);
  if (!latest->GetDevicesToReview().empty() || !allRevoked(*latest, to_revoke)) {
    return ErrorDesc(ErrorCode::kSigchainChangedSinceReview,
                     "user has devices to review, and must revisit modal");
  }
  return User::SentLink();
}

Status UserActor::ProvisionFirstEscrowAction(const ContextPtr& ctx,
                                             ReviewedIdentity& reviewed) const {
  return invokeWithErrorCapture(__func__, [&] {
    const OVDeviceID self_id = GCtx()->GetOVDeviceID();
    // Those that the user rejected; the escrow action adds those that go by this device's doing.
    const DeviceIDs rejected = reviewed.to_revoke;
    UserPtr user = loadCached(ctx);
    User::SentLink sent;
    EscrowActionResult escrow;
    bool must_upgrade = false;
    const auto attempt = [&](const ContextPtr&) {
      // An attempt whose answer was lost may have added the escrow device already.
      if (user->Carries(ctx, sent)) return;
      reviewed.to_revoke = user->WithoutRevoked(reviewed.to_revoke);
      escrow = calculateEscrowAction(ctx, *user, reviewed).GetResultOrRethrow();
      must_upgrade = adminMustUpgrade(*user, escrow.escrow_admin_user.get());
      const User* admin = must_upgrade ? nullptr : escrow.escrow_admin_user.get();
      // With no escrow device to add, the rejections the user made are still to be carried out.
      if (!admin && reviewed.to_revoke.empty()) return;
      // The link approves every device newer than this one, or boxes the new generation to every
      // active device: it must reach no device that the user has not seen.
      if (!onlyOwnLinksSince(ctx, *user, reviewed.seqno, self_id, sent)) {
        OV_THROW(kSigchainChangedSinceReview, kChainState,
                 "the chain has links that the user has not reviewed: review it before consenting "
                 "to escrow (chain seqno ",
                 user->GetSeqno(), ")");
      }
      if (!admin) {
        const auto loss = user->ComputeAccessLossOnRevoke(reviewed.to_revoke, escrow.left_out,
                                                          /*include_current=*/false);
        CheckAccessLoss(ctx, loss, reviewed.acknowledge_access_loss, reviewed.seqno,
                        user->GetSeqno())
            .GetResultOrRethrow();
      }
      // As in a review, an escrow device that goes although the user did not reject it goes by
      // this device's doing: a link that fails leaves no record of it on the user's word. Those
      // that the user rejected are recorded on their word first, and keep that mark.
      DeviceIDs own_accord;
      for (const OVDeviceID& id : escrow.left_out) {
        if (std::ranges::count(rejected, id) == 0) own_accord.push_back(id);
      }
      if (!own_accord.empty()) {
        DeviceIDs decided = reviewed.to_revoke;
        std::erase_if(
            decided, [&](const OVDeviceID& id) { return std::ranges::count(own_accord, id) != 0; });
        PendingRevocation(GCtx()).Record(ctx, decided);
      }
      postOfOwnAccord(GCtx(), ctx, own_accord, [&](const ContextPtr& sending) {
        if (!admin) {
          // As a review would: an approval while devices await it, else a revocation.
          postApprovalOrRevocation(sending, *user, reviewed.to_revoke, std::nullopt, &sent);
          return;
        }
        postEscrowDevice(sending, *user, *admin, reviewed.to_revoke,
                         "provision first escrow action", &sent);
      });
    };
    const auto post = [&] {
      sigchain_utils::PostLinkWithRetry(GCtx(), ctx, "PostEscrowDevice", attempt,
                                        [&](const ContextPtr&) { user = loadLatest(ctx); });
    };
    postUnlessDone(ctx, "ProvisionFirstEscrowAction", post,
                   [&](const User& latest) { return latest.Carries(ctx, sent); });

    const auto upgrade_required = [&] {
      if (must_upgrade) throw ClientException(ErrorCode::kUpgradeRequired, kAdminMustUpgrade);
    };
    // As in a review, what the chain shows of the user's decisions is dismissed also when the
    // consent has to wait for the administrator's upgrade.
    if (sent.seqno == 0) {
      // Nothing was posted; the user has seen the chain up to this device's own link, unless the
      // device found links there that the user had not reviewed.
      const User::Device* own = user->FindDeviceEntryByID(self_id, ShouldAllowRevoked::kNo);
      if (own && own->seqno().seqno() <= reviewed.seqno + 1) {
        dismissSigchainInbox(ctx, own->seqno().seqno(), *user);
      }
      upgrade_required();
      return;
    }
    loadShowing(ctx, "ProvisionFirstEscrowAction", sent);
    // Only now: while the chain still names the former administrator, its key may yet be needed.
    forgetFormerAdmin(ctx, escrow.clear_key_user);
    dismissSigchainInbox(ctx, sent.seqno, *user);
    upgrade_required();
  });
}

ErrorOrResult<UserActor::EscrowActionResult> UserActor::calculateEscrowAction(
    const ContextPtr& ctx, const User& user, ReviewedIdentity& reviewed) const {
  if (reviewed.escrow_consent) {
    if (!escrowDeviceServes(ctx, user, reviewed.escrow_admin)) {
      return planNewEscrowDevice(ctx, user, reviewed);
    }
  } else if (GCtx()->HasSigchainInbox() && GCtx()->GetSigchainInbox()->HasEscrowUnread(ctx)) {
    return ErrorDesc(ErrorCode::kEscrowConsentRequired, "User must consent to escrow");
  }
  return planExistingEscrowDevice(ctx, user, reviewed);
}

bool UserActor::escrowDeviceServes(const ContextPtr& ctx, const User& user,
                                   const BasicEscrowAdminInfo& admin) const {
  if (admin.type != GroupMemberType::USER) return false;
  const ErrorOrResult<UserPtr> loaded = invokeWithErrorCapture(
      "calculateEscrowAction", [&] { return GetUserLoader()->LoadUser(ctx, adminLoadArg(admin)); });
  if (loaded.IsError()) {
    OV_LOG_ERROR(ctx, "Unable to load EA: ", loaded.GetError().printf());
    return false;
  }
  return user.MatchesDesignatedEscrowAdmin(ctx, admin, *loaded.GetResult());
}

ErrorOrResult<UserActor::EscrowActionResult> UserActor::planNewEscrowDevice(
    const ContextPtr& ctx, const User& user, ReviewedIdentity& reviewed) const {
  const GroupMember designated = designatedAdmin(user);
  if (designated.id.empty()) return EscrowActionResult();
  if (designated.type != GroupMemberType::USER) {
    return ErrorDesc(ErrorCode::kUpgradeRequired, "Non-user escrow admin not supported yet");
  }

  const auto admin_changed = [&] {
    // So that the user is next asked about the administrator as things stand now.
    GetUserLoader()->LoadUser(
        ctx, self().SetForceLatest().SetEscrowForceLatest(true).SetNeedAccount(true));
    return ErrorDesc(ErrorCode::kSigchainChangedSinceReview,
                     "Escrow admin has changed since request for consent");
  };
  const BasicEscrowAdminInfo& consented = reviewed.escrow_admin;
  if (GroupMember(consented.id, consented.type) != designated) return admin_changed();

  const UserPtr admin = GetUserLoader()->LoadUser(ctx, adminLoadArg(consented).SetForceLatest());
  if (admin->GetAccountID() != user.GetAccountID()) {
    return ErrorDesc(ErrorCode::kGeneric, "Escrow admin is not part of our account");
  }
  if (admin->GetEarliestAccessiblePUKInLockdownMode() != consented.lockdown_generation) {
    return admin_changed();
  }

  EscrowActionResult action;
  action.escrow_admin_user = admin;
  if (const std::optional<User::Device> replaced = user.GetActiveEscrowDevice()) {
    action.left_out = {FromProto(replaced->device_id())};
    addIfAbsent(reviewed.to_revoke, action.left_out.front());
    if (user.UnderlyingEscrowAdminChanged(ctx, consented, *admin)) {
      action.clear_key_user = UserID(replaced->escrow_admin().id());
    }
  }
  return action;
}

UserActor::EscrowActionResult UserActor::planExistingEscrowDevice(const ContextPtr& ctx,
                                                                  const User& user,
                                                                  ReviewedIdentity& reviewed) {
  const std::optional<User::Device> device = user.GetActiveEscrowDevice();
  if (!device) return {};
  const OVDeviceID id = FromProto(device->device_id());
  const bool is_accounts = user.GetReviewedEscrowDevice(ctx).has_value();
  const GroupMember designated = designatedAdmin(user);
  const bool named =
      !designated.id.empty() && GroupMemberFromProto(device->escrow_admin()) == designated;
  if (named && !user.FormerEscrowDevice()) {
    // Whether the account's escrow device stays is for the account to say, not the user; one that
    // no device of the user approved is the user's to reject, as any other device is.
    if (is_accounts) std::erase(reviewed.to_revoke, id);
    return {};
  }
  // The account names nobody, or someone other than the administrator for whom the device was
  // made, or the load found that administrator out of lockdown: it goes, whatever the consent to
  // the one named now.
  addIfAbsent(reviewed.to_revoke, id);
  // Only the administrator of the account's own escrow device was ever this user's.
  return {nullptr, {id}, is_accounts ? UserID(device->escrow_admin().id()) : UserID()};
}

void UserActor::forgetFormerAdmin(const ContextPtr& ctx, const UserID& admin) const {
  if (admin.empty()) return;
  try {
    ClearDeviceKeyForUser(ctx, GCtx(), admin, /*phase2=*/true);
  } catch (...) {  // NOLINT(bugprone-empty-catch): see below
    // Mere tidying: the link is posted, and the review stands.
  }
}

}  // namespace orvane
