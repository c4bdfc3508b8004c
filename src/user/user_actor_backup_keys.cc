// Making backup keys, and reviewing devices in their name.

#include <algorithm>
#include <exception>

#include "core/exceptions.h"
#include "core/proto_values.h"
#include "core/str_cat.h"
#include "keys/backup_key.h"
#include "net/device_key_request.h"
#include "storage/sigchain_inbox.h"
#include "user/pending_revocation.h"
#include "user/user_actor.h"
#include "user/user_info.h"

namespace orvane {
namespace {

// A key's name is the start of its text, so a few keys share each name.
constexpr int kMaxNameAttempts = 5;

std::optional<BackupKeyData> generateWithUnusedName(const User& user, bool pq) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    BackupKeyData key = BackupKeyData::KeyGen(user.GetUserID(), user.GetCloudID(), pq);
    if (user.GetDeviceNameVersionOrZero(key.device_name) == 0) return key;
  }
  return std::nullopt;
}

// The device of a key that `approver` has added with the link after `seqno`, for when the chain
// cannot be asked. Only the server knows the time of that link.
BasicUserDeviceInfo describePosted(const BackupKeyData& key, const OVDeviceID& id, uint64_t seqno,
                                   const BasicUserDeviceInfo& approver) {
  return {.device_id = id.str(),
          .seqno = seqno + 1,
          .name = key.device_name,
          .device_type = DeviceType::BACKUP_KEY,
          .name_version = 1,
          .access_since = approver.access_since,
          .active = true,
          .approved_by = approver.approved_by,
          .is_pqc = key.device_key.HasPQ()};
}

ErrorDesc reviewBeforeApproving() {
  return {ErrorCode::kReviewRequired, "Review all devices before approving from backup key!"};
}

}  // namespace

bool UserActor::everythingIsReviewed(const ContextPtr& ctx, const User& user) const {
  return user.IsStable(GCtx()->GetOVDeviceID()) &&
         !(GCtx()->HasSigchainInbox() && GCtx()->GetSigchainInbox()->HasUnreads(ctx));
}

ErrorOrResult<GenerateBackupKeyResult> UserActor::GenerateBackupKey(const ContextPtr& ctx) const {
  return generateBackupKey(ctx, /*forget=*/true);
}

ErrorOrResult<GenerateBackupKeyResult> UserActor::GenerateBackupKeyToShow(
    const ContextPtr& ctx) const {
  return generateBackupKey(ctx, /*forget=*/false);
}

ErrorOrResult<GenerateBackupKeyResult> UserActor::generateBackupKey(const ContextPtr& ctx,
                                                                    bool forget) const {
  return invokeWithErrorCapture(
      "GenerateBackupKey", [&]() -> ErrorOrResult<GenerateBackupKeyResult> {
        const UserPtr user = loadLatest(ctx);
        if (!everythingIsReviewed(ctx, *user)) {
          return ErrorDesc(ErrorCode::kReviewRequired,
                           "Review all devices before generating a backup key!");
        }
        const bool pq = GCtx()->GetInitAuthOptions().enable_pqc;
        user->RefuseClassicalHeir("GenerateBackupKey", User::Heir::kBackupKey, pq);
        const std::optional<BackupKeyData> key = generateWithUnusedName(*user, pq);
        if (!key) {
          return ErrorDesc(ErrorCode::kDeviceNameExists,
                           "Unable to generate backup key with unique name, likely too many backup "
                           "keys already");
        }

        const OVDeviceID id = GenerateOVDeviceID();
        const BasicUserDeviceInfo approver =
            user->ToBasicUserDeviceInfo(user->DeviceEntry(GCtx()->GetOVDeviceID()), std::nullopt);
        GenerateBackupKeyResult result{key->key_text,
                                       describePosted(*key, id, user->GetSeqno(), approver)};
        // Nobody holds the key until its text is handed out, whatever ends this call before that.
        const AbandonedBackupKeys abandoned(GCtx());
        abandoned.Record(ctx, id);
        User::SentLink sent;
        std::shared_ptr<const User> latest = postBackupKey(ctx, *user, id, *key, sent);
        // A key whose device the chain does not show recovers nothing, whatever the server
        // answered. One that it shows is the user's only chance to see its text: a failed load is
        // tried again.
        if (!latest) {
          try {
            latest = loadLatest(ctx).get();
          } catch (...) {
            OV_LOG_AS(*this, "GenerateBackupKey", ctx, kError,
                      ExceptionToErrorDesc("GenerateBackupKey", std::current_exception()).printf());
            latest = loadLatest(ctx).get();
          }
        }
        // The server knows the device's id from the post, and may add a device of its own under it.
        const User::Device* added = latest->Carries(ctx, sent)
                                        ? latest->FindDeviceEntryByID(id, ShouldAllowRevoked::kNo)
                                        : nullptr;
        if (!added) {
          // The server holds the link, and may show it later.
          return ErrorDesc(ErrorCode::kSigchainChangedSinceReview,
                           StrCat("the key server accepted the backup key, but the chain does not "
                                  "show its device (it ends at ",
                                  latest->GetSeqno(), ")"));
        }
        // Only the key's own link is dismissed: the server may have put others after it.
        dismissSigchainInbox(ctx, added->seqno().seqno(), *latest);

        // The device is on the chain now, and this is the user's only chance to see its text.
        try {
          result.device = latest->ToBasicUserDeviceInfo(ctx, *added);
        } catch (...) {
          OV_LOG_AS(*this, "GenerateBackupKey", ctx, kError,
                    ExceptionToErrorDesc("GenerateBackupKey", std::current_exception()).printf());
        }
        if (!forget) return result;
        try {
          abandoned.Forget(ctx, id);
        } catch (...) {
          // The key then only fails to count for lockdown; its text is handed out all the same.
          OV_LOG_AS(*this, "GenerateBackupKey", ctx, kError,
                    ExceptionToErrorDesc("GenerateBackupKey", std::current_exception()).printf());
        }
        return result;
      });
}

std::shared_ptr<const User> UserActor::postBackupKey(const ContextPtr& ctx, const User& user,
                                                     const OVDeviceID& id, const BackupKeyData& key,
                                                     User::SentLink& sent) const {
  try {
    // An escrow device that is no longer the account's goes with the link: a new key that the link
    // brings must not reach its administrator.
    user.WithFormerEscrowDevice(
        ctx, {}, [&](const ContextPtr& sending, const User::DeviceIDs& to_revoke) {
          user.PostBackupKey(sending, id, key.device_key, key.device_name, to_revoke, &sent);
        });
    return nullptr;
  } catch (...) {
    // The server may have taken the link although its answer was lost: then the key's device is on
    // the chain, and only this text can ever act for it.
    const std::exception_ptr failure = std::current_exception();
    std::shared_ptr<const User> latest;
    try {
      latest = loadLatest(ctx).get();
    } catch (...) {
      OV_LOG_ERROR(ctx, "unable to learn whether the backup key reached the chain: ",
                   ExceptionToErrorDesc(__func__, std::current_exception()).printf());
    }
    if (!latest || !latest->Carries(ctx, sent)) std::rethrow_exception(failure);
    OV_LOG_INFO(ctx, "the backup key reached the chain although its post failed");
    return latest;
  }
}

ErrorOrResult<DevicesToReviewForBackupKey> UserActor::GetDevicesToReviewForBackupKey(
    const ContextPtr& ctx, const std::string& backup_key) const {
  return invokeWithErrorCapture(__func__, [&]() -> ErrorOrResult<DevicesToReviewForBackupKey> {
    const UserPtr user = loadLatest(ctx);
    if (!everythingIsReviewed(ctx, *user)) return reviewBeforeApproving();

    const wexabox::signing::PublicKey key =
        BackupKeyData::ParseSigningKID(backup_key, user->GetUserID(), user->GetCloudID());
    const User::Device& device = user->FindBackupKeyDevice(key);
    return DevicesToReviewForBackupKey{
        user->GetSeqno(), user->ComputeAccessGainOnApprove(ctx, key),
        UserInfo(GCtx()).LoadIdentityAndDevices(ctx, FromProto(device.device_id()))};
  });
}

IUserActor::OrWarning<> UserActor::ReviewFromBackupKey(const ContextPtr& ctx,
                                                       const std::string& backup_key,
                                                       uint64_t seqno, const DeviceIDs& to_revoke,
                                                       bool acknowledged,
                                                       bool require_reviewed) const {
  return invokeWithErrorCapture(__func__, [&]() -> OrWarning<> {
    const UserPtr user = loadLatest(ctx);
    if (require_reviewed && !everythingIsReviewed(ctx, *user)) return reviewBeforeApproving();
    if (const auto stale = staleReviewError(seqno, *user)) {
      OV_LOG_AS(*this, "ReviewFromBackupKey", ctx, kError, "provided seqno: ", seqno,
                ", expected seqno: ", user->GetSeqno());
      return *stale;
    }

    // An escrow device that is no longer the account's goes with the key's link, as with any other
    // revocation: the new key that the link brings must not reach its administrator. It goes
    // whatever the user decides, so what it takes away is not theirs to acknowledge.
    DeviceIDs revoked = to_revoke;
    DeviceIDs going_anyway;
    if (const auto former = user->FormerEscrowDevice();
        former && std::ranges::count(to_revoke, *former) == 0) {
      revoked.push_back(*former);
      going_anyway.push_back(*former);
    }
    const auto loss =
        user->ComputeAccessLossOnRevoke(revoked, going_anyway, /*include_current=*/true);
    OrWarning<> allowed = CheckAccessLoss(ctx, loss, acknowledged, seqno, user->GetSeqno());
    if (allowed.IsError()) return allowed;
    const wexabox::signing::PublicKey key =
        BackupKeyData::ParseSigningKID(backup_key, user->GetUserID(), user->GetCloudID());
    const v1::DeviceID reviewer = user->FindBackupKeyDevice(key).device_id();
    // Done once the chain shows the key's decision on every device that the user was shown.
    const auto carried_out = [&](const User& latest) {
      return std::ranges::all_of(user->GetActiveDevices(), [&](const User::Device& device) {
        const OVDeviceID id = FromProto(device.device_id());
        return std::ranges::count(revoked, id) != 0
                   ? !latest.FindDeviceEntryByID(id, ShouldAllowRevoked::kNo)
                   : latest.HasReviewed(reviewer, device.device_id());
      });
    };
    const PendingRevocation pending(GCtx());
    pending.KeepAllBut(ctx, to_revoke);
    pending.Record(ctx, to_revoke);
    const std::shared_ptr<const User> shown = postUnlessDone(
        ctx, "ReviewFromBackupKey",
        [&] {
          user->WithFormerEscrowDevice(
              ctx, to_revoke, [&](const ContextPtr& sending, const DeviceIDs& ids) {
                GetUserLoader()->ReviewFromBackupKey(sending, *user, backup_key, ids);
              });
        },
        carried_out);
    if (!carried_out(shown ? *shown : *loadLatest(ctx))) {
      return ErrorDesc(ErrorCode::kSigchainChangedSinceReview,
                       "the key server accepted the review from the backup key, but the chain "
                       "does not show it");
    }
    return allowed;
  });
}

}  // namespace orvane
