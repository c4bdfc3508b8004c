#include "escrow/commands/provisioning_command.h"

#include "escrow/escrow_service.h"
#include "host/common_tasks.h"
#include "net/orvaned_client.h"
#include "user/pending_revocation.h"
#include "user/shown_backup_keys.h"
#include "user/user_actor.h"

namespace orvane {
namespace {

using enum EscrowCommandType;

// The account has turned to another administrator meanwhile.
bool IsRejection(const ErrorDesc& error) {
  if (const auto response = error.get_info_as<HTTPResponseExceptionInfo>()) {
    return response->get_api_code() == OrvanedErrorCode::kEscrowDeviceRejected;
  }
  const auto refusal = error.get_info_as<SigchainServerErrorInfo>();
  return refusal && refusal->get_api_code() == OrvanedErrorCode::kSigchainConflict;
}

bool CallsForApproval(const ErrorDesc& error) {
  const int code = error.get_error_code();
  return code == ErrorCode::kReviewRequired || code == ErrorCode::kUnapprovedDevices ||
         code == ErrorCode::kNeedsDeviceApproval || code == ErrorCode::kApprovalFlowIncomplete;
}

}  // namespace

bool IsThisDeviceLockdownApproved(const GlobalContext& gctx, const User& admin) {
  return admin.IsLockdownApproved(admin.DeviceEntry(gctx.GetOVDeviceID()));
}

ErrorOrResult<WebPromptText> EnsureDeviceIsProvisionedCommand::parse(const ContextPtr& ctx,
                                                                     const Json::Value&) {
  const auto checked = GCtx()->GetUserActor()->CurrentDeviceIsProvisioned(ctx, /*report=*/false);
  if (checked.IsError()) return checked.GetError();
  const auto& [admin, state] = checked.GetResult();
  if (state != DeviceProvisionedState::PROVISIONED || service_->unfinished_set_up().IsOwed()) {
    return promptWithIdentity(ctx, EA_ENSURE_DEVICE_PROVISIONED);
  }
  if (!admin) return ErrorDesc(ErrorCode::kGeneric, "Cannot load user");
  if (IsThisDeviceLockdownApproved(*GCtx(), *admin)) {
    // A set-up cut short before its backup key was shown is not done.
    if (!admin->HasHeldBackupKey(service_->shown_backup_keys()->CountedAsHeld(ctx))) {
      return promptWithIdentity(ctx, EA_ENSURE_DEVICE_PROVISIONED);
    }
    return ErrorDesc(ErrorCode::kAlreadyEscrowDevice,
                     "This device is already added as an Escrow Device.");
  }
  return promptWithIdentity(ctx, EA_APPROVAL_NEEDED);
}

std::unique_ptr<Task> EnsureDeviceIsProvisionedCommand::run(const ContextPtr& ctx,
                                                            const Confirmation& confirmed) {
  const auto [admin, result] =
      GCtx()
          ->GetUserActor()
          ->EnsureDeviceIsProvisioned(ctx, service_->GetDeviceKeyProvider(),
                                      /*allow_root=*/true, /*report=*/false)
          .GetResultOrRethrow();
  if (result == EnsureDeviceIsProvisionedResult::Result::NO_TRUSTED_IDENTITY || !admin) {
    OV_THROW_AS("Run", kGeneric, kNone, "unexpected NO_TRUSTED_IDENTITY state");
  }
  try {
    lockDownAndNotify(ctx, *admin);
  } catch (const InternalError& e) {
    if (!IsRejection(e.ToErrorDesc())) throw;
    return std::make_unique<OnLogoutAndDeprovisionTask>(GCtx()->GetUID());
  }
  return display(confirmed, nextPrompt(ctx, *admin));
}

// The chain shows neither that a backup key has not been seen nor that the key server has not been
// told, so both are noted for the next attempt before the steps that may fail. A key stays recorded
// as unshown, across restarts too, until its prompt has reached the host; a set-up that resumes
// without its text, after a restart, makes another, with lockdown on or off.
void EnsureDeviceIsProvisionedCommand::lockDownAndNotify(const ContextPtr& ctx, const User& admin) {
  EscrowService::UnfinishedSetUp& owed = service_->unfinished_set_up();
  const IUserActor& actor = *GCtx()->GetUserActor();
  // The keys shown in this run count, and, for lockdown, the one that is about to be shown.
  const ContextPtr counting = service_->shown_backup_keys()->CountedAsHeld(ctx);
  // A device that a lockdown keeps out is led to its approval, and makes no key.
  const bool may_add_key =
      !admin.IsLockdownEnabled() || IsThisDeviceLockdownApproved(*GCtx(), admin);
  // A key whose link the server kept back, and showed only later, is one that nobody holds.
  if (!owed.unshown_key && may_add_key && !admin.HasHeldBackupKey(counting)) {
    owed.unshown_key = actor.GenerateBackupKeyToShow(ctx).GetResultOrRethrow();
  }
  if (!admin.IsLockdownEnabled()) {
    owed.notice_unsent = true;
    if (owed.unshown_key) {
      counting->SetBoolValue(
          AbandonedBackupKeys::InHandFlag(OVDeviceID(owed.unshown_key->device.device_id)), true);
    }
    actor.SetLockdownMode(counting, true).GetResultOrRethrow();
  }
  if (owed.notice_unsent) {
    GetOVClient()->NotifyAccountEscrowAdmin(ctx, GCtx()->GetUID());
    service_->confirmAnnounced(ctx);
    owed.notice_unsent = false;
  }
}

// `admin` is as they were before this run's lockdown, which approves the device that turns it on.
WebPromptText EnsureDeviceIsProvisionedCommand::nextPrompt(const ContextPtr& ctx,
                                                           const User& admin) {
  if (auto& unshown_key = service_->unfinished_set_up().unshown_key) {
    WebPromptText prompt = promptWithIdentity(ctx, EA_BACKUPKEY_GENERATED);
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): checked by the `if`
    prompt.generated_backup_key = *std::exchange(unshown_key, std::nullopt);
    return prompt;
  }
  if (admin.IsLockdownEnabled() && !IsThisDeviceLockdownApproved(*GCtx(), admin)) {
    return promptWithIdentity(ctx, EA_APPROVAL_NEEDED);
  }
  return MakePrompt(SUCCESS);
}

std::unique_ptr<Task> EnsureDeviceIsProvisionedCommand::onFailure(const ContextPtr& ctx,
                                                                  const Confirmation& confirmed,
                                                                  const ErrorDesc& error) {
  if (!CallsForApproval(error)) return display(confirmed, error);
  return display(confirmed, promptWithIdentity(ctx, EA_APPROVAL_NEEDED));
}

WebPromptText EnsureDeviceIsProvisionedCommand::promptWithIdentity(const ContextPtr& ctx,
                                                                   EscrowCommandType type) const {
  WebPromptText prompt = MakePrompt(type);
  prompt.identity_and_devices = adminIdentity(ctx);
  return prompt;
}

}  // namespace orvane
