// The asynchronous operations, and the frame through which they all run.

#include <gsl/util>
#include <utility>

#include "core/exceptions.h"
#include "host/manager.h"
#include "host/service_tasks.h"
#include "service/service.h"
#include "storage/sigchain_inbox.h"
#include "subservice/not_signed_in.h"
#include "user/shown_backup_keys.h"
#include "user/user_actor.h"

namespace orvane {
namespace {

using Provisioning = EnsureDeviceIsProvisionedResult::Result;

}  // namespace

// Runs `work` as a queued job and answers with one ResultTask under the same `request_id`. The two
// early answers leave `extra` out, so a ResultTask must be constructible with and without it.
// `label` is kept as a bare pointer and must outlive the job; the callers pass `__func__`, which
// has static storage.
template <typename ResultTask, typename Work, typename... Extra>
void Service::runAsync(const std::string& request_id, const char* label, Work work,
                       Extra... extra) {
  // The job's own context. Until the job is queued it stands in for the caller's, as one of the
  // main thread would: the Manager reads only its application, and a task takes a main-thread copy.
  // The answer that is given at once, though, needs a main-thread context.
  const ContextPtr ctx = workerThreadCtx();
  // Answers travel through the Manager, so without a usable one the request ends here unanswered.
  if (!ManagerIsUsable(ctx)) return;
  // This is judged when the call is made, not when the job runs: a logout in between is left for
  // `work` to run into.
  if (!isInitedAndAuthed()) {
    GetManager()->PushOrRunNewTask<ResultTask>(mainThreadCtx(), request_id, NotSignedIn());
    return;
  }

  // The job outlives this call, so it owns copies of what it needs. It is mutable because it moves
  // `extra` out, and can therefore run only once.
  auto job = [this, request_id, label, work = std::move(work),
              ... extra = std::move(extra)](const ContextPtr& worker_ctx) mutable {
    // Errors that `work` returns and exceptions that it throws both end up in `outcome`, so the
    // operations below may use either. The error code must be read before `outcome` is moved into
    // the task.
    auto outcome = invokeWithErrorCapture(label, work, worker_ctx);
    if (outcome.IsError()) {
      onAsyncCallError(GCtx(), worker_ctx, outcome.GetError().get_error_code());
    }
    GetManager()->PushNewTask<ResultTask>(worker_ctx, request_id, std::move(outcome),
                                          std::move(extra)...);
  };
  // If queueing throws, the job will not run and cannot answer, so the error is sent from here
  // instead.
  const Status queued = invokeWithErrorCapture(label, [&] { pushJobUnder(ctx, std::move(job)); });
  if (queued.IsError()) GetManager()->PushNewTask<ResultTask>(ctx, request_id, queued.GetError());
}

// Narrows an outcome that may carry an access loss warning to a plain one. For the warning, the
// host gets two tasks under one `request_id`: first the warning with its details, then the
// operation's own result, which fails with kAccessLossWarning.
template <typename T>
ErrorOrResult<T> Service::checkAccessLoss(const ContextPtr& ctx, const std::string& request_id,
                                          ErrorOrResult<T, AccessLossWarningError> outcome) const {
  if (!outcome.IsError()) return std::move(outcome).GetResult();
  const AccessLossWarningError& error = outcome.GetError();
  // Other errors become the operation's answer directly, with no warning task before it.
  if (error.get_error_code() != ErrorCode::kAccessLossWarning) return error;
  GetManager()->PushNewTask<OnAccessLossWarningTask>(ctx, request_id, error.warning);
  // The throw is caught by the capture in runAsync, which turns it into the request's answer.
  OV_THROW(kAccessLossWarning, kNone,
           "Revoking these devices would cause permanent data loss and requires acknowledgement.");
}

// Provisioning.

void Service::DeviceIsProvisioned(const std::string& request_id) {
  runAsync<OnDeviceIsProvisionedTask>(
      request_id, __func__, [this](const ContextPtr& ctx) { return deviceIsProvisioned(ctx); });
}

// Shares `provision_mutex_` with the two provisioning operations below, so that the check does not
// see one of them half done. The context is cloned under the lock, so a job that had to wait picks
// up the device key as the previous one left it.
ErrorOrResult<bool> Service::deviceIsProvisioned(const ContextPtr& worker_ctx) {
  const std::lock_guard lock(provision_mutex_);
  const ContextPtr ctx = cloneWithCurrentDeviceKey(worker_ctx);
  const auto checked = actor().CurrentDeviceIsProvisioned(ctx, /*report=*/true);
  if (checked.IsError()) return checked.GetError();

  switch (checked.GetResult().second) {
    case DeviceProvisionedState::PROVISIONED:
      ensureMerkleRefreshTask(ctx);
      return true;
    case DeviceProvisionedState::NOT_PROVISIONED:
    case DeviceProvisionedState::NOT_PROVISIONED_NO_SIGCHAIN:
    // A device that is provisioned but needs maintenance answers false too, just like one that is
    // not provisioned.
    case DeviceProvisionedState::PROVISIONED_MAINTENANCE_NEEDED:
      return false;
    // The logout is started before the error is returned, and runs while `provision_mutex_` is
    // still held.
    case DeviceProvisionedState::NOT_PROVISIONED_LOCAL_MISMATCH:
      GCtx()->OnLogoutAndDeprovision(ctx);
      return ErrorDesc(ErrorCode::kGeneric,
                       "device is not properly provisioned. log back in to retry.");
  }
  // Reached only by a value that none of the cases names.
  throw ClientException(ErrorCode::kGeneric, "unhandled deviceProvisionedState");
}

void Service::EnsureDeviceIsProvisioned(const std::string& request_id) {
  runAsync<OnEnsureDeviceIsProvisionedTask>(request_id, __func__, [this](const ContextPtr& ctx) {
    return ensureDeviceIsProvisioned(ctx);
  });
}

// Provisions with `allow_root` false, where provisionFirstDevice passes true. The answer carries
// the result, and the identity too unless the device was already provisioned.
ErrorOrResult<EnsureDeviceIsProvisionedResult> Service::ensureDeviceIsProvisioned(
    const ContextPtr& worker_ctx) {
  const std::lock_guard lock(provision_mutex_);
  const ContextPtr ctx = cloneWithCurrentDeviceKey(worker_ctx);
  // Under this flag, a logout whose device key cannot be cleared fails in
  // broadcastOnLogoutAndDeprovision instead of going ahead.
  ctx->SetBoolValue(kInitializationFlow, true);
  const auto ensured = actor().EnsureDeviceIsProvisioned(ctx, GetDeviceKeyProvider(),
                                                         /*allow_root=*/false, /*report=*/true);
  if (ensured.IsError()) return ensured.GetError();
  const auto& [user, result] = ensured.GetResult();
  // `user` may be null here. The call takes `user_mutex_` while `provision_mutex_` is held, so
  // code that holds `user_mutex_` must not wait for `provision_mutex_`.
  checkUserDeviceKeyForTelemetry(ctx, user.get());

  EnsureDeviceIsProvisionedResult answer;
  answer.result = result;
  // A failed load is fatal only for NO_TRUSTED_IDENTITY. Otherwise the answer goes out without the
  // identity, and the host has to look at `has_identity_and_devices` before reading it.
  if (result != Provisioning::ALREADY_PROVISIONED) {
    auto identity = actor().GetIdentityAndDevices(ctx, std::nullopt);
    if (identity.IsError()) {
      OV_LOG_AS(*this, "EnsureDeviceIsProvisioned", ctx, kError, identity.GetError().printf());
      // Without a chain, showing the identity is all that the host can do next.
      if (result == Provisioning::NO_TRUSTED_IDENTITY) RethrowErrorDesc(identity.GetError());
    } else {
      answer.identity_and_devices = std::move(identity).GetResult();
      answer.has_identity_and_devices = true;
    }
  }
  // Without a chain a refresh would find nothing to do; provisionFirstDevice starts the task once
  // it has made one.
  if (result != Provisioning::NO_TRUSTED_IDENTITY) ensureMerkleRefreshTask(ctx);
  return answer;
}

void Service::ProvisionFirstDevice(const std::string& request_id,
                                   const ReviewedIdentity& reviewed) {
  runAsync<OnProvisionFirstDeviceTask>(
      request_id, __func__,
      [this, reviewed](const ContextPtr& ctx) { return provisionFirstDevice(ctx, reviewed); });
}

// The order matters: pause the inbox, provision the device, add the escrow device, resume, then
// load the user. Without escrow consent only the provisioning and the refresh task remain.
ErrorOrResult<ProvisionFirstDeviceResult> Service::provisionFirstDevice(
    const ContextPtr& worker_ctx, const ReviewedIdentity& reviewed) {
  const std::lock_guard lock(provision_mutex_);
  const ContextPtr ctx = cloneWithCurrentDeviceKey(worker_ctx);

  // Between the first link and the escrow device's, the inbox would ask for the consent that the
  // user has just given.
  std::function<void()> resume;
  // Covers the early returns and exceptions below. While `resume` is empty, the guard does
  // nothing.
  const auto resume_on_exit = gsl::finally([&] {
    if (resume) resume();
  });
  if (reviewed.escrow_consent) {
    resume = GCtx()->GetSigchainInbox()->PauseNotifications(ctx, "ProvisionFirstDevice");
  }

  const auto ensured = actor().EnsureDeviceIsProvisioned(ctx, GetDeviceKeyProvider(),
                                                         /*allow_root=*/true, /*report=*/true);
  if (ensured.IsError()) return ensured.GetError();
  // The device had its place in the chain already, so the review is not applied and no escrow
  // device is added.
  if (ensured.GetResult().second == Provisioning::ALREADY_PROVISIONED) {
    return ProvisionFirstDeviceResult{};
  }

  if (reviewed.escrow_consent) addFirstEscrowDevice(ctx, reviewed);
  if (resume) {
    // The exchange empties `resume` before calling it, so the guard does not call it a second
    // time, even if this call throws.
    std::exchange(resume, nullptr)();
    // A load is what makes the inbox deliver what it has held back.
    GetUserLoader()->LoadUser(ctx, LoadUserArg(GCtx()->GetUID()).SetForceLatest());
  }
  ensureMerkleRefreshTask(ctx);
  return ProvisionFirstDeviceResult{};
}

// The device is provisioned whatever becomes of this. If it fails, the user is asked again.
void Service::addFirstEscrowDevice(const ContextPtr& ctx, ReviewedIdentity reviewed) const {
  // Only a review made at seqno 0 fits a chain that is just being started. With 3, say, this
  // throws and the request ends in an error, though the device stays provisioned.
  if (reviewed.seqno != 0) {
    throw ClientException(
        ErrorCode::kSigchainChangedSinceReview,
        "Reviewed identity seqno does not match preprovision expectation: expected seqno 0");
  }
  // An error that is returned is only logged, and the request still succeeds; an exception would
  // still reach the caller.
  if (const Status added = actor().ProvisionFirstEscrowAction(ctx, reviewed); added.IsError()) {
    OV_LOG_AS(*this, "ProvisionFirstDevice", ctx, kError,
              "There was an error during provision first's escrow action: ",
              added.GetError().get_error_msg());
  }
}

// Identity and devices.

void Service::GetIdentityAndDevices(const std::string& request_id) {
  runAsync<OnGetIdentityAndDevicesTask>(request_id, __func__, [this](const ContextPtr& ctx) {
    return actor().GetIdentityAndDevices(ctx, std::nullopt);
  });
}

void Service::ReviewIdentityAndDevices(const std::string& request_id,
                                       const ReviewedIdentity& reviewed) {
  // `request_id` is captured as well, so that the host can match a warning to this request.
  runAsync<OnReviewIdentityAndDevicesTask>(request_id, __func__, [=, this](const ContextPtr& ctx) {
    return checkAccessLoss(ctx, request_id,
                           actor().ReviewIdentityAndDevices(ctx, reviewed, /*escrow_action=*/true,
                                                            /*admin_key=*/std::nullopt));
  });
}

void Service::RevokeDevice(const std::string& request_id, const std::vector<OVDeviceID>& devices) {
  // Acknowledges nothing, so a revocation that would lose data ends in the warning. To go ahead,
  // the host calls the longer overload with `acknowledge_access_loss` set.
  RevokeDevice(request_id, devices, /*seqno=*/0, /*acknowledge_access_loss=*/false);
}

void Service::RevokeDevice(const std::string& request_id, const std::vector<OVDeviceID>& devices,
                           const uint64_t& seqno, bool acknowledge_access_loss) {
  // `seqno` and `devices` come by reference, but [=] copies their values, so the caller's may be
  // gone when the job runs.
  runAsync<OnRevokeDeviceTask>(request_id, __func__, [=, this](const ContextPtr& ctx) {
    return checkAccessLoss(ctx, request_id,
                           actor().RevokeDevice(ctx, devices, seqno, acknowledge_access_loss));
  });
}

void Service::RenameDevice(const std::string& request_id, const std::string& name) {
  runAsync<OnRenameDeviceTask>(request_id, __func__, [this, name](const ContextPtr& ctx) {
    return actor().RenameDevice(ctx, name);
  });
}

// Keys.

void Service::RotatePUK(const std::string& request_id) {
  runAsync<OnRotatePUKTask>(request_id, __func__, [this](const ContextPtr& ctx) {
    return actor().RotatePUK(ctx, /*divulge=*/{});
  });
}

void Service::RotateDeviceKey(const std::string& request_id) {
  // No age is checked here, unlike in MerkleRefreshTask, which rotates only a key that is due.
  runAsync<OnRotateDeviceKeyTask>(request_id, __func__, [this](const ContextPtr& ctx) {
    return actor().RotateDeviceKey(ctx, GetDeviceKeyProvider());
  });
}

void Service::SetLockdownMode(const std::string& request_id, bool enabled) {
  runAsync<OnSetLockdownModeTask>(request_id, __func__, [this, enabled](const ContextPtr& ctx) {
    return actor().SetLockdownMode(shown_backup_keys_->CountedAsHeld(ctx), enabled);
  });
}

// Backup keys.

// The key stays recorded as one that nobody holds until the host has taken the answer that carries
// its text without throwing.
void Service::GenerateBackupKey(const std::string& request_id) {
  // Captures no `this`, so the callback can run without reaching into the Service. `runtime` is
  // not read in the body; holding it keeps the shared runtime alive as long as the callback.
  OnGenerateBackupKeyTask::Shown shown = [gctx = GCtx(), runtime = shareRuntime(),
                                          logger = LabelingLogger(*this),
                                          keys = shown_backup_keys_](const OVDeviceID& key) {
    ShownBackupKeys::Shown(gctx, logger, keys, key, SourceApplication::OV_SERVICE);
  };
  // `shown` travels as `extra` and reaches the task only together with the job's outcome; the
  // early error answers carry no key and no callback.
  runAsync<OnGenerateBackupKeyTask>(
      request_id, __func__,
      [this](const ContextPtr& ctx) { return actor().GenerateBackupKeyToShow(ctx); },
      std::move(shown));
}

void Service::GetDevicesToReviewForBackupKey(const std::string& request_id,
                                             const std::string& backup_key) {
  runAsync<OnGetDevicesToReviewForBackupKeyTask>(
      request_id, __func__, [this, backup_key](const ContextPtr& ctx) {
        return actor().GetDevicesToReviewForBackupKey(ctx, backup_key);
      });
}

void Service::ApproveFromBackupKey(const std::string& request_id, const std::string& backup_key,
                                   const uint64_t& seqno) {
  // Revokes nothing and acknowledges nothing.
  ApproveFromBackupKey(request_id, backup_key, seqno, /*to_revoke=*/{},
                       /*acknowledge_access_loss=*/false);
}

void Service::ApproveFromBackupKey(const std::string& request_id, const std::string& backup_key,
                                   const uint64_t& seqno, const std::vector<OVDeviceID>& to_revoke,
                                   bool acknowledge_access_loss) {
  // Approval goes through ReviewFromBackupKey, which can revoke `to_revoke` in the same request;
  // hence the same access loss check as in RevokeDevice.
  runAsync<OnApproveFromBackupKeyTask>(request_id, __func__, [=, this](const ContextPtr& ctx) {
    return checkAccessLoss(
        ctx, request_id,
        actor().ReviewFromBackupKey(ctx, backup_key, seqno, to_revoke, acknowledge_access_loss,
                                    /*require_reviewed=*/true));
  });
}

}  // namespace orvane
