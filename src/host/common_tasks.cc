/*
 * Runs the host callbacks that need a choice or a change before the call. The logout and approval
 * tasks pick their host by the source application of the task's context and throw for one they do
 * not serve, while the two identity-change tasks then do nothing. onAsyncCallError links failed
 * operations to this code by queueing a notice for certain error codes.
 */
#include "host/common_tasks.h"

#include "host/global_context.h"
#include "host/manager.h"
#include "orvane/escrow.h"
#include "orvane/service.h"

namespace orvane {
namespace {

// Changes only the code in its own copy; whatever else the error holds reaches the host as it was.
ErrorDesc AsHostError(ErrorDesc error) {
  const int code = error.get_error_code();
  if (code == ErrorCode::kCanceled || code == ErrorCode::kMeetingShutdown) {
    error.set_error_code(ErrorCode::kTransient);
  }
  return error;
}

}  // namespace

OnOrvaneErrorTask::OnOrvaneErrorTask(ErrorDesc error)
    : CallbackTask(AsHostError(std::move(error))) {}

Task::FollowUps OnLogoutAndDeprovisionTask::Run(const TaskInput& input) {
  switch (GetCtx()->GetSrcApp()) {
    case SourceApplication::OV_SERVICE:
      input.GetWexaAppService()->OnLogoutAndDeprovision(uid_);
      return {};
    case SourceApplication::OV_ESCROW_SERVICE:
      input.GetWexaAppEscrowService()->OnLogoutAndDeprovision(uid_);
      return {};
    default:
      throwUnexpectedSourceApp(Name());
  }
}

Task::FollowUps NotifyDeviceApprovedTask::Run(const TaskInput& input) {
  switch (GetCtx()->GetSrcApp()) {
    case SourceApplication::OV_SERVICE:
      input.GetWexaAppService()->NotifyDeviceApproved(info_);
      return {};
    case SourceApplication::OV_WMAIL:
      // The mail host's callback takes no arguments, so info_ goes unused here.
      input.GetWmailApp()->NotifyDeviceApproved();
      return {};
    case SourceApplication::OV_VOICEMAIL:
      input.GetVoicemailApp()->NotifyDeviceApproved(info_);
      return {};
    case SourceApplication::OV_ESCROW_SERVICE:
      input.GetWexaAppEscrowService()->NotifyDeviceApproved(info_);
      return {};
    default:
      throwUnexpectedSourceApp(Name());
  }
}

Task::FollowUps OnIdentityOrDeviceChangedTask::Run(const TaskInput& input) {
  // The unchecked getter may give null, which ends the task quietly instead of failing it.
  if (IWexaAppService* app = input.GetWexaAppServiceNoCheck())
    app->OnIdentityOrDeviceChanged(data_);
  return {};
}

Task::FollowUps NotifyDismissIdentityOrDeviceChangedTask::Run(const TaskInput& input) {
  if (GetCtx()->GetSrcApp() == SourceApplication::OV_SERVICE) {
    input.GetWexaAppService()->NotifyDismissIdentityOrDeviceChanged({seqno_});
  }
  return {};
}

void onAsyncCallError(GlobalContext* gctx, const ContextPtr& ctx, int code) {
  if (code == ErrorCode::kApprovalFlowIncomplete || code == ErrorCode::kReviewRequired) {
    // The task carries default data, since only the code is known here.
    gctx->GetManager()->PushNewTask<OnIdentityOrDeviceChangedTask>(ctx);
  }
}

}  // namespace orvane
