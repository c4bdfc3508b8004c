/*
 * Turns the callbacks of a service into values that a test can wait for. Answers to requests go
 * through put, which files them by request id, so that the code that made the request can pick out
 * its own. Notices go to the recorder of their kind instead, and wait there until a test takes
 * them. Two optional hooks let a test call back into the service from within a callback.
 */
#pragma once

#include <functional>
#include <string>

#include "orvane/service.h"
#include "testing/host/test_app.h"

namespace orvane::test {

// The host of an IService. Answers go to `answers`, under their request id; each kind of notice has
// a recorder.
class ServiceApp : public TestApp<IWexaAppService> {
 public:
  using Id = const std::string&;

  using TestApp::TestApp;

  void OnDeviceIsProvisioned(Id id, const ErrorOrResult<bool>& r) override { put(id, r); }
  void OnGetIdentityAndDevices(Id id, const ErrorOrResult<IdentityAndDevices>& r) override {
    put(id, r);
  }
  void OnEnsureDeviceIsProvisioned(
      Id id, const ErrorOrResult<EnsureDeviceIsProvisionedResult>& r) override {
    put(id, r);
  }
  void OnProvisionFirstDevice(Id id, const ErrorOrResult<ProvisionFirstDeviceResult>& r) override {
    put(id, r);
  }
  void OnReviewIdentityAndDevices(Id id,
                                  const ErrorOrResult<ReviewIdentityAndDevicesResult>& r) override {
    put(id, r);
  }
  void OnGetDevicesToReviewForBackupKey(
      Id id, const ErrorOrResult<DevicesToReviewForBackupKey>& r) override {
    put(id, r);
  }
  void OnGenerateBackupKeyEx(Id id, const ErrorOrResult<GenerateBackupKeyResult>& r) override {
    put(id, r);
  }
  // These requests have nothing to return but success or an error; put deduces the type, so a
  // Status is filed the same way as an ErrorOrResult.
  void OnRevokeDevice(Id id, const Status& r) override { put(id, r); }
  void OnRotateDeviceKey(Id id, const Status& r) override { put(id, r); }
  void OnRenameDevice(Id id, const Status& r) override { put(id, r); }
  void OnRotatePUK(Id id, const Status& r) override { put(id, r); }
  void OnApproveFromBackupKey(Id id, const Status& r) override { put(id, r); }
  void OnSetLockdownMode(Id id, const Status& r) override { put(id, r); }

  // The request id is dropped: the warning does not go through put, so it neither files an answer
  // nor runs on_answer.
  void OnAccessLossWarning(Id, const AccessLossWarning& warning) override {
    access_loss_warnings.Add(warning);
  }
  void OnLogoutAndDeprovision(const UserID& uid) override {
    logouts.Add(uid);
    // The hook is empty unless a test sets it, and calling an empty std::function throws.
    if (on_logout) on_logout();
  }
  void OnIdentityOrDeviceChanged(const IdentityOrDeviceChangedData& data) override {
    review_prompts.Add(data);
  }
  void NotifyDismissIdentityOrDeviceChanged(
      const NotifyDismissIdentityOrDeviceChangedData& data) override {
    // Only the number is kept, to be compared with the seqno of a prompt.
    dismissals.Add(data.seqno);
  }
  void NotifyDeviceApproved(const DeviceApprovedInfo& info) override { approvals.Add(info); }
  void NotifyFingerprintChanged(const FingerprintChangedInfo& info) override {
    fingerprint_changes.Add(info);
  }
  // This notice carries no data, so a null pointer stands for each time that it came.
  void NotifyNeedBackupKey() override { backup_key_prompts.Add(nullptr); }

  Recorder<AccessLossWarning> access_loss_warnings{"an access-loss warning"};
  Recorder<UserID> logouts{"a logout"};
  Recorder<IdentityOrDeviceChangedData> review_prompts{"a prompt to review"};
  Recorder<uint64_t> dismissals{"the dismissal of a prompt"};
  Recorder<DeviceApprovedInfo> approvals{"the approval of this device"};
  Recorder<FingerprintChangedInfo> fingerprint_changes{"a change of fingerprint"};
  Recorder<std::nullptr_t> backup_key_prompts{"a prompt for a backup key"};

  // For calling back in: they run inside the callback, after it has been recorded.
  std::function<void(Id)> on_answer;
  std::function<void()> on_logout;

 private:
  // One template for all answers; the type that it deduces is the type under which the answer is
  // put.
  template <typename Answer>
  void put(Id id, const Answer& answer) {
    answers.Put(id, answer);
    if (on_answer) on_answer(id);
  }
};

}  // namespace orvane::test
