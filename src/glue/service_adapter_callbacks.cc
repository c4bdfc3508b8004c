/*
 * Passes the library's answers and notices on to the host. A typical callback turns the library's
 * types into the host's and hands them to Relay, which calls one method on each sink that
 * answerSinks yields. While UninitService is ending a run that list is empty, so late answers
 * reach no one. The two callbacks that also change members, for the initial sign-in and for the
 * provisioning check, return early in that state. Configuration, logging and main-thread work
 * bypass the sinks.
 */
#include <utility>

#include "glue/conversions.h"
#include "glue/host_platform.h"
#include "glue/service_adapter.h"

namespace WxJqHvCryptoNS {

using namespace orvane;

namespace {

using Sink = IWxHvServiceSink;
using Sinks = SinkList<Sink>;

// The callback's parameters and the arguments are deduced as separate packs, so their types may
// differ: a std::string given here becomes the sink's own string type at the call. With a single
// pack the deduction would conflict.
template <typename... Parameters, typename... Arguments>
void Relay(const Sinks& sinks, void (Sink::*callback)(Parameters...),
           const Arguments&... arguments) {
  // Conversions happen here, anew for each sink. The arguments are held by reference, which is
  // enough because the visit ends before the caller's full expression does, and so before its
  // temporaries are destroyed.
  sinks.Relay([&](Sink& sink) { (sink.*callback)(arguments...); });
}

// The result holds changes only when it is no error, so a failure is sent as a default record,
// with the error beside it.
WxHvIdentityChanges ChangesOrEmpty(const ErrorOrResult<IdentityChanges>& result) {
  return result.IsError() ? WxHvIdentityChanges() : IdentityChangesToHost(result.GetResult());
}

}  // namespace

const Sinks& WxHvService::answerSinks() const {
  // Static because a reference to it is returned. It has no sinks, so a visit to it ends at once
  // and callers need no branch of their own.
  static const Sinks kNobody;
  return answersAreTheLiveRuns() ? sinks_ : kNobody;
}

std::string WxHvService::GetConfigStr(const WexaAppConfigStrTyp& item) {
  return GetHostConfigStr(item);
}

void WxHvService::OnOrvaneLog(const std::string& line, const LogLevel& level) {
  tvb::WriteMemoryLog("[HvCryptoService]>>>", line, level);
}

void WxHvService::RunOnMainThread(const std::function<void()>& fn) {
  // The runner exists only while the facade does. Without one the function is dropped, not run on
  // the calling thread.
  if (runner_) runner_->PostFunction(fn);
}

void WxHvService::OnInitUserPersistentAuthEx(const UserID& uid, const std::string& hardware_id,
                                             const std::string& access_token,
                                             const std::string& server_address, bool ok,
                                             const std::string& message) {
  // A sink may have started the service again while the old run ends, and set a new callback. A
  // late answer from the old run would use that callback up.
  if (!answersAreTheLiveRuns()) return;
  // The member is emptied before the call, so the callback runs once at most, and one that
  // registers a successor from inside does not have it erased afterwards. An empty function is
  // skipped, since calling it would throw.
  if (const auto callback = std::exchange(init_callback_, nullptr)) callback(ok);
  Relay(answerSinks(), &Sink::OnInitUserPersistentAuthEx, uid.str(), hardware_id, access_token,
        server_address, ok, message);
}

void WxHvService::OnLogoutAndDeprovision(const UserID& uid) {
  Relay(answerSinks(), &Sink::OnLogoutAndDeprovision, uid.str());
}

void WxHvService::OnDeviceIsProvisioned(const std::string& request,
                                        const ErrorOrResult<bool>& result) {
  const bool ok = !result.IsError();
  // Two flags: whether the question was answered, then the answer. A device that is not
  // provisioned gives true, false; a failure gives false, false, and the result is not read.
  Relay(answerSinks(), &Sink::OnDeviceIsProvisioned, request, ok, ok && result.GetResult(),
        HostErrorOf(result));
}

void WxHvService::OnGetIdentityAndDevices(const std::string& request,
                                          const ErrorOrResult<IdentityAndDevices>& result) {
  const auto fill = [](auto& record, const IdentityAndDevices& identity) {
    record.identity = IdentityAndDevicesToHost(identity);
  };
  Relay(answerSinks(), &Sink::OnGetIdentityAndDevices, request,
        ToHostResult<WxHvIdentityAndDevicesResult>(result, fill));
}

void WxHvService::OnEnsureDeviceIsProvisioned(
    const std::string& request, const ErrorOrResult<EnsureDeviceIsProvisionedResult>& result) {
  // Checked although answerSinks would silence the relay anyway: the identity below belongs to the
  // next run by now, and an old answer must not replace it.
  if (!answersAreTheLiveRuns()) return;
  // Stored before the sinks are called, so that one which goes on to ProvisionFirstDevice from its
  // callback consents to the identity it is being shown. An error, or an answer without an
  // identity, leaves the earlier one in place.
  if (!result.IsError() && result.GetResult().has_identity_and_devices) {
    cached_identity_ = result.GetResult().identity_and_devices;
  }
  const auto fill = [](auto& record, const EnsureDeviceIsProvisionedResult& value) {
    // The host gets the library's enumerator as a plain number, so renumbering that enum would
    // change what sinks receive.
    record.status = static_cast<int32_t>(value.result);
    if (value.has_identity_and_devices) {
      record.identity = IdentityAndDevicesToHost(value.identity_and_devices);
    }
  };
  Relay(answerSinks(), &Sink::OnEnsureDeviceIsProvisioned, request,
        ToHostResult<WxHvEnsureDeviceIsProvisionedResult>(result, fill));
}

void WxHvService::OnProvisionFirstDevice(const std::string& request,
                                         const ErrorOrResult<ProvisionFirstDeviceResult>& result) {
  Relay(answerSinks(), &Sink::OnProvisionFirstDevice, request, ToHostStatus(result));
}

void WxHvService::OnReviewIdentityAndDevices(
    const std::string& request, const ErrorOrResult<ReviewIdentityAndDevicesResult>& result) {
  Relay(answerSinks(), &Sink::OnReviewIdentityAndDevices, request, ToHostStatus(result));
}

void WxHvService::OnGetDevicesToReviewForBackupKey(
    const std::string& request, const ErrorOrResult<DevicesToReviewForBackupKey>& result) {
  const auto fill = [](auto& record, const DevicesToReviewForBackupKey& review) {
    record.seqno = review.seqno;
    record.devices = ConvertEach(review.devices, DeviceInfoToHost);
    record.identity = IdentityAndDevicesToHost(review.identity_and_devices);
  };
  Relay(answerSinks(), &Sink::OnGetDevicesToReviewForBackupKey, request,
        ToHostResult<WxHvDevicesToReviewResult>(result, fill));
}

void WxHvService::OnIdentityOrDeviceChanged(const IdentityOrDeviceChangedData&) {
  // Sinks learn only that something changed; the library's details are not passed on.
  Relay(answerSinks(), &Sink::OnIdentityOrDeviceChanged, WxHvIdentityOrDeviceChanged());
}

void WxHvService::OnGetProvisioningIdentityChanges(const std::string& request,
                                                   const ErrorOrResult<IdentityChanges>& result) {
  Relay(answerSinks(), &Sink::OnGetProvisioningIdentityChanges, request, !result.IsError(),
        ChangesOrEmpty(result), HostErrorOf(result));
}

void WxHvService::OnProvisioningReviewIdentityChanges(const std::string& request,
                                                      const Status& result) {
  Relay(answerSinks(), &Sink::OnProvisioningReviewIdentityChanges, request, !result.IsError(),
        HostErrorOf(result));
}

void WxHvService::OnGetIdentityChanges(const std::string& request,
                                       const ErrorOrResult<IdentityChanges>& result) {
  Relay(answerSinks(), &Sink::OnGetIdentityChanges, request, !result.IsError(),
        ChangesOrEmpty(result), HostErrorOf(result));
}

void WxHvService::OnReviewIdentityChanges(const std::string& request, const Status& result) {
  Relay(answerSinks(), &Sink::OnReviewIdentityChanges, request, !result.IsError(),
        HostErrorOf(result));
}

void WxHvService::OnRevokeDevice(const std::string& request, const Status& result) {
  Relay(answerSinks(), &Sink::OnRevokeDevice, request, ToHostStatus(result));
}

void WxHvService::SendIPCMessage(const uint64_t& channel, const std::string& message) {
  // The pointer leads into the library's string, so a sink must copy whatever it keeps beyond the
  // call. The size travels along, so zero bytes inside the message do not cut it short.
  Relay(answerSinks(), &Sink::SendIPCMessage, channel, message.data(), message.size());
}

void WxHvService::OnGenerateBackupKey(const std::string& request,
                                      const ErrorOrResult<std::string>& result) {
  const bool ok = !result.IsError();
  // On failure the key is an empty string, so a sink has to go by the flag and not by the text.
  Relay(answerSinks(), &Sink::OnGenerateBackupKey, request, ok, ok ? result.GetResult() : "",
        HostErrorOf(result));
}

void WxHvService::OnGenerateBackupKeyEx(const std::string& request,
                                        const ErrorOrResult<GenerateBackupKeyResult>& result) {
  const auto fill = [](auto& record, const GenerateBackupKeyResult& generated) {
    record.result = BackupKeyResultToHost(generated);
  };
  Relay(answerSinks(), &Sink::OnGenerateBackupKeyEx, request,
        ToHostResult<WxHvBackupKeyExResult>(result, fill));
}

void WxHvService::OnApproveFromBackupKey(const std::string& request, const Status& result) {
  // Having nothing left to approve counts as success. The error code is read only once the status
  // is known to be an error.
  const bool ok =
      !result.IsError() || result.GetError().get_error_code() == ErrorCode::kNothingToApprove;
  // The error is blanked whenever the flag is true: kNothingToApprove arrives as true with a
  // default error, never as true beside an error.
  Relay(answerSinks(), &Sink::OnApproveFromBackupKey, request, ok,
        ok ? WxHvErrorInfo() : HostErrorOf(result));
}

void WxHvService::NotifyNeedBackupKey() { Relay(answerSinks(), &Sink::NotifyNeedBackupKey); }

void WxHvService::NotifyDismissIdentityOrDeviceChanged(
    const NotifyDismissIdentityOrDeviceChangedData& data) {
  Relay(answerSinks(), &Sink::NotifyDismissIdentityOrDeviceChanged, data.seqno);
}

void WxHvService::NotifyDeviceApproved(const DeviceApprovedInfo& info) {
  Relay(answerSinks(), &Sink::NotifyDeviceApproved,
        WxHvDeviceApproved{info.approved_by_backup_key});
}

void WxHvService::NotifyFingerprintChanged(const FingerprintChangedInfo& info) {
  // The email travels in second_text. Fields not named here keep their defaults.
  Relay(answerSinks(), &Sink::NotifyFingerprintChanged,
        WxHvFingerprintChange{.second_text = info.email, .time = info.time});
}

}  // namespace WxJqHvCryptoNS
