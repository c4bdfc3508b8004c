// The devices and identity of one signed-in user, and the way to mail, voicemail and escrow.
// orvane/app.h gives the rules on threads, requests and lifetimes.
//
// A host calls CreateOvServiceShared, Init, InitUserPersistentAuth and then
// EnsureDeviceIsProvisioned. For a new user that answers NO_TRUSTED_IDENTITY, and the host goes on
// with ProvisionFirstDevice. A later device can read what is encrypted from then on; it reads the
// history once an older device, or a backup key, has approved it.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvane/app.h"
#include "orvane/identity.h"
#include "orvane/stores.h"

// The default bodies use none of their parameters, whose names are documentation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace orvane {

class IEscrowService;
namespace voicemail {
class IVoicemail;
}
namespace wmail {
class IWmail;
}

// Implemented by the host. OnX answers IService::X; the others come unprompted.
class IWexaAppService : public virtual IAppCommon {
 public:
  // This device has been revoked: sign the user out. Its key is deleted from the secret stores. If
  // a store failed to delete it, the log says so, and the next load that finds the revocation tries
  // again and tells you again.
  virtual void OnLogoutAndDeprovision(const UserID& uid) { orvane_throw_unimplemented(__func__); }

  virtual void OnDeviceIsProvisioned(const std::string& request_id,
                                     const ErrorOrResult<bool>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnGetIdentityAndDevices(const std::string& request_id,
                                       const ErrorOrResult<IdentityAndDevices>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnEnsureDeviceIsProvisioned(
      const std::string& request_id, const ErrorOrResult<EnsureDeviceIsProvisionedResult>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnProvisionFirstDevice(const std::string& request_id,
                                      const ErrorOrResult<ProvisionFirstDeviceResult>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnReviewIdentityAndDevices(
      const std::string& request_id, const ErrorOrResult<ReviewIdentityAndDevicesResult>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnGetDevicesToReviewForBackupKey(
      const std::string& request_id, const ErrorOrResult<DevicesToReviewForBackupKey>& result) {
    orvane_throw_unimplemented(__func__);
  }

  // The user has something to review: fetch it with GetIdentityAndDevices and show it.
  virtual void OnIdentityOrDeviceChanged(const IdentityOrDeviceChangedData& data) {
    orvane_throw_unimplemented(__func__);
  }

  // Never called: they belong to the identity-changes operations of IService.
  virtual void OnGetProvisioningIdentityChanges(const std::string& request_id,
                                                const ErrorOrResult<IdentityChanges>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnProvisioningReviewIdentityChanges(const std::string& request_id,
                                                   const Status& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnGetIdentityChanges(const std::string& request_id,
                                    const ErrorOrResult<IdentityChanges>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnReviewIdentityChanges(const std::string& request_id, const Status& result) {
    orvane_throw_unimplemented(__func__);
  }

  virtual void OnRevokeDevice(const std::string& request_id, const Status& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnRotateDeviceKey(const std::string& request_id, const Status& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnRenameDevice(const std::string& request_id, const Status& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnRotatePUK(const std::string& request_id, const Status& result) {
    orvane_throw_unimplemented(__func__);
  }

  // Never called.
  virtual void OnApprovalModal(const IdentityChanges& changes) {
    orvane_throw_unimplemented(__func__);
  }

  // Comes just before the request's own answer, which is then error 20006.
  virtual void OnAccessLossWarning(const std::string& request_id,
                                   const AccessLossWarning& warning) {
    orvane_throw_unimplemented(__func__);
  }

  // Never called.
  virtual void SendIPCMessage(const uint64_t& channel, const std::string& message) {
    orvane_throw_unimplemented(__func__);
  }

  // GenerateBackupKey is answered twice: with the key's text alone, then with the whole result.
  // The key counts as held, for lockdown, only once both have returned without throwing.
  virtual void OnGenerateBackupKey(const std::string& request_id,
                                   const ErrorOrResult<std::string>& result) {}
  virtual void OnGenerateBackupKeyEx(const std::string& request_id,
                                     const ErrorOrResult<GenerateBackupKeyResult>& result) {
    orvane_throw_unimplemented(__func__);
  }

  virtual void OnApproveFromBackupKey(const std::string& request_id, const Status& result) {
    orvane_throw_unimplemented(__func__);
  }

  // The user has no backup key: offer GenerateBackupKey.
  virtual void NotifyNeedBackupKey() { orvane_throw_unimplemented(__func__); }

  // What OnIdentityOrDeviceChanged announced has been dealt with: take the prompt down.
  virtual void NotifyDismissIdentityOrDeviceChanged(
      const NotifyDismissIdentityOrDeviceChangedData& data) {
    orvane_throw_unimplemented(__func__);
  }

  // This device has been approved, and can now read what its approver can.
  virtual void NotifyDeviceApproved(const DeviceApprovedInfo& info) {
    orvane_throw_unimplemented(__func__);
  }

  virtual void NotifyFingerprintChanged(const FingerprintChangedInfo& info) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnSetLockdownMode(const std::string& request_id, const Status& result) {
    orvane_throw_unimplemented(__func__);
  }
};

// Implemented by the library.
//
// Errors that a host should expect of the operations that change the sigchain:
//   20001  the user has to review their devices first; OnIdentityOrDeviceChanged comes too
//   20005  the sigchain has changed since the `seqno` that the user saw
//   20006  history would be lost; see AccessLossWarning
class IService : public IOvCommonHandler {
 public:
  // Makes the calling thread the main thread. Does nothing without `app` or `secret_store`, or when
  // already initialised; refused, with an error in the log, from inside the GetConfigStr of an Init
  // that is under way. `dedicated_store` may be null.
  virtual void Init(IWexaAppService* app, ISecretStore* secret_store) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void Init(IWexaAppService* app, ISecretStore* secret_store,
                    IDedicatedSecretStore* dedicated_store) {
    Init(app, secret_store);
  }

  // Null before Init. Each needs an Init and an InitUserPersistentAuth of its own, after this
  // service's; this service's Uninit ends them too.
  virtual std::shared_ptr<wmail::IWmail> CreateWmailShared() {
    orvane_throw_unimplemented(__func__);
  }
  virtual std::shared_ptr<IEscrowService> CreateEscrowServiceShared() {
    orvane_throw_unimplemented(__func__);
  }
  virtual std::shared_ptr<voicemail::IVoicemail> CreateVoicemailShared() {
    orvane_throw_unimplemented(__func__);
  }

  // Replaces the bearer token of InitUserPersistentAuth.
  virtual void UpdateAccessToken(const std::string& access_token) {
    orvane_throw_unimplemented(__func__);
  }

  // The host's push channel. Pass every message on: that is how changes made on other devices are
  // noticed at once, and not hours later.
  virtual void OnWPNSConnect() { orvane_throw_unimplemented(__func__); }
  virtual void OnWPNSDisconnect() { orvane_throw_unimplemented(__func__); }
  virtual void OnWPNSPushData(const std::string& data) { orvane_throw_unimplemented(__func__); }

  // Whether this device is an active device of the user's sigchain.
  virtual void DeviceIsProvisioned(const std::string& request_id) {
    orvane_throw_unimplemented(__func__);
  }

  virtual void GetIdentityAndDevices(const std::string& request_id) {
    orvane_throw_unimplemented(__func__);
  }

  // Adds this device to the user's sigchain, if there is one and it is not there yet.
  virtual void EnsureDeviceIsProvisioned(const std::string& request_id) {
    orvane_throw_unimplemented(__func__);
  }

  // Starts the user's sigchain with this device. NotifyNeedBackupKey follows a success. Should a
  // chain be there already (the host having been told there was none) or by the time the root
  // arrives, the device joins it instead, and every device that it found there awaits the user's
  // review on it, as a later device would; so too when a repeated call joins it.
  virtual void ProvisionFirstDevice(const std::string& request_id,
                                    const ReviewedIdentity& reviewed) {
    orvane_throw_unimplemented(__func__);
  }

  // Revokes the devices in `to_revoke` and approves every other device that awaits review.
  virtual void ReviewIdentityAndDevices(const std::string& request_id, const uint64_t& seqno,
                                        const std::vector<OVDeviceID>& to_revoke,
                                        bool acknowledge_access_loss) {
    ReviewIdentityAndDevices(
        request_id, ReviewedIdentity{seqno, to_revoke, acknowledge_access_loss, false, {}});
  }
  virtual void ReviewIdentityAndDevices(const std::string& request_id,
                                        const ReviewedIdentity& reviewed) {
    orvane_throw_unimplemented(__func__);
  }

  // What to show before ApproveFromBackupKey. Error 20002 for a text that is not the backup key of
  // any device of the user, which includes a text with more than one wrong character: it may read
  // as another key. Error 20015 for the text of a backup key that was revoked.
  virtual void GetDevicesToReviewForBackupKey(const std::string& request_id,
                                              const std::string& backup_key) {
    orvane_throw_unimplemented(__func__);
  }

  // The identity-changes operations, replaced by GetIdentityAndDevices and
  // ReviewIdentityAndDevices. The library's service leaves them throwing.
  virtual void GetProvisioningIdentityChanges(const std::string& request_id) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void ProvisioningReviewIdentityChanges(const std::string& request_id,
                                                 const DeviceInfo& device, const uint64_t& seqno,
                                                 const std::vector<OVDeviceID>& to_revoke,
                                                 bool acknowledge_access_loss) {
    ProvisioningReviewIdentityChanges(
        request_id, device, ReviewedIdentity{seqno, to_revoke, acknowledge_access_loss, false, {}});
  }
  virtual void ProvisioningReviewIdentityChanges(const std::string& request_id,
                                                 const DeviceInfo& device,
                                                 const ReviewedIdentity& reviewed) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void GetIdentityChanges(const std::string& request_id) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void ReviewIdentityChanges(const std::string& request_id, const uint64_t& seqno,
                                     const std::vector<OVDeviceID>& to_revoke,
                                     bool acknowledge_access_loss) {
    ReviewIdentityChanges(request_id,
                          ReviewedIdentity{seqno, to_revoke, acknowledge_access_loss, false, {}});
  }
  virtual void ReviewIdentityChanges(const std::string& request_id,
                                     const ReviewedIdentity& reviewed) {
    orvane_throw_unimplemented(__func__);
  }

  // Revokes devices and rotates the user's keys away from them. The second form is for repeating
  // the call after an AccessLossWarning, with its `seqno`.
  virtual void RevokeDevice(const std::string& request_id, const std::vector<OVDeviceID>& devices) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void RevokeDevice(const std::string& request_id, const std::vector<OVDeviceID>& devices,
                            const uint64_t& seqno, bool acknowledge_access_loss) {
    orvane_throw_unimplemented(__func__);
  }

  // Renames this device.
  virtual void RenameDevice(const std::string& request_id, const std::string& name) {
    orvane_throw_unimplemented(__func__);
  }

  // Starts a new generation of the per-user key. Refused with 20005 while a revocation that this
  // device sent is not on the chain, or while the devices that it found there on joining a chain
  // that it set out to start await review.
  virtual void RotatePUK(const std::string& request_id) { orvane_throw_unimplemented(__func__); }

  // Replaces this device's key. The library also does so by itself once a year.
  virtual void RotateDeviceKey(const std::string& request_id) {
    orvane_throw_unimplemented(__func__);
  }

  using IOvCommonHandler::IncomingIPCMessage;
  virtual void IncomingIPCMessage(const uint64_t& channel, const std::string& message) {}

  // Empty until sign-in has completed.
  virtual OVDeviceID GetOVDeviceID() const { orvane_throw_unimplemented(__func__); }

  // Adds a backup key to the sigchain: a text with which the user can approve a new device after
  // losing all others.
  virtual void GenerateBackupKey(const std::string& request_id) {
    orvane_throw_unimplemented(__func__);
  }

  // In lockdown a new device gets no keys at all until it has been approved.
  virtual void SetLockdownMode(const std::string& request_id, bool enabled) {
    orvane_throw_unimplemented(__func__);
  }

  // As ReviewIdentityAndDevices, on the authority of a backup key. `seqno` is that of
  // DevicesToReviewForBackupKey; the short form revokes nothing. Errors 20002 and 20015 as there.
  virtual void ApproveFromBackupKey(const std::string& request_id, const std::string& backup_key,
                                    const uint64_t& seqno, const std::vector<OVDeviceID>& to_revoke,
                                    bool acknowledge_access_loss) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void ApproveFromBackupKey(const std::string& request_id, const std::string& backup_key,
                                    const uint64_t& seqno) {
    orvane_throw_unimplemented(__func__);
  }
};

std::shared_ptr<IService> CreateOvServiceShared();

// Whether the stores hold a device key of that user for that key server. Needs no service; either
// store may be null. A store that cannot be read makes the answer an error, unless the other one
// holds the key. An entry that is not the library's record of a key holds none, as at sign-in: the
// other store's entry decides. The form without an address always fails.
ErrorOrResult<bool> UserHasDeviceKey(const UserID& uid, ISecretStore* secret_store,
                                     IDedicatedSecretStore* dedicated_store);
ErrorOrResult<bool> UserHasDeviceKey(const UserID& uid, ISecretStore* secret_store,
                                     IDedicatedSecretStore* dedicated_store,
                                     const std::string& keyserver_address);

// For carrying device ids and other bytes as text: lower-case hex and unpadded Base64URL.
std::string EncodeToHex(const std::string& bytes);
ErrorOrResult<std::string> DecodeFromHex(const std::string& text);
std::string EncodeToBase64URL(const std::string& bytes);
ErrorOrResult<std::string> DecodeFromBase64URL(const std::string& text);

}  // namespace orvane

#pragma GCC diagnostic pop
