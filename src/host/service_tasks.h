// The answers and notices of the device and identity service.

#pragma once

#include <functional>
#include <string>
#include <utility>

#include "host/callback_task.h"
#include "host/common_tasks.h"
#include "orvane/service.h"

namespace orvane {

using OnDeviceIsProvisionedTask =
    CallbackTask<"OnDeviceIsProvisionedTask", &IWexaAppService::OnDeviceIsProvisioned>;
using OnGetIdentityAndDevicesTask =
    CallbackTask<"OnGetIdentityAndDevicesTask", &IWexaAppService::OnGetIdentityAndDevices>;
using OnEnsureDeviceIsProvisionedTask =
    CallbackTask<"OnEnsureDeviceIsProvisionedTask", &IWexaAppService::OnEnsureDeviceIsProvisioned>;
using OnReviewIdentityAndDevicesTask =
    CallbackTask<"OnReviewIdentityAndDevicesTask", &IWexaAppService::OnReviewIdentityAndDevices>;
using OnGetDevicesToReviewForBackupKeyTask =
    CallbackTask<"OnGetDevicesToReviewForBackupKeyTask",
                 &IWexaAppService::OnGetDevicesToReviewForBackupKey>;
using OnRevokeDeviceTask = CallbackTask<"OnRevokeDeviceTask", &IWexaAppService::OnRevokeDevice>;
using OnRotateDeviceKeyTask =
    CallbackTask<"OnRotateDeviceKeyTask", &IWexaAppService::OnRotateDeviceKey>;
using OnRenameDeviceTask = CallbackTask<"OnRenameDeviceTask", &IWexaAppService::OnRenameDevice>;
using OnRotatePUKTask = CallbackTask<"OnRotatePUKTask", &IWexaAppService::OnRotatePUK>;
using OnAccessLossWarningTask =
    CallbackTask<"OnAccessLossWarningTask", &IWexaAppService::OnAccessLossWarning>;
using OnApproveFromBackupKeyTask =
    CallbackTask<"OnApproveFromBackupKeyTask", &IWexaAppService::OnApproveFromBackupKey>;
using OnSetLockdownModeTask =
    CallbackTask<"OnSetLockdownModeTask", &IWexaAppService::OnSetLockdownMode>;
using NotifyNeedBackupKeyTask =
    CallbackTask<"NotifyNeedBackupKeyTask", &IWexaAppService::NotifyNeedBackupKey>;
using NotifyFingerprintChangedTask =
    CallbackTask<"NotifyFingerprintChangedTask", &IWexaAppService::NotifyFingerprintChanged>;

// A success is followed by a NotifyNeedBackupKeyTask.
class OnProvisionFirstDeviceTask
    : public CallbackTask<"OnProvisionFirstDeviceTask", &IWexaAppService::OnProvisionFirstDevice> {
 public:
  using CallbackTask::CallbackTask;

  FollowUps Run(const TaskInput& input) override;
};

// Calls OnGenerateBackupKey, then OnGenerateBackupKeyEx. Once both have returned without throwing,
// the host holds the key's text: `shown` is then called with the key's device.
class OnGenerateBackupKeyTask
    : public CallbackTask<"OnGenerateBackupKeyTask", &IWexaAppService::OnGenerateBackupKeyEx> {
 public:
  using Shown = std::function<void(const OVDeviceID&)>;

  OnGenerateBackupKeyTask(std::string request_id, ErrorOrResult<GenerateBackupKeyResult> result,
                          Shown shown = nullptr)
      : CallbackTask(std::move(request_id), std::move(result)), shown_(std::move(shown)) {}

  FollowUps Run(const TaskInput& input) override;
  void AfterRun() override;

 private:
  Shown shown_;
};

}  // namespace orvane
