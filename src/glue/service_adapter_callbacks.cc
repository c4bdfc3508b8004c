#include <utility>

#include "glue/conversions.h"
#include "glue/host_platform.h"
#include "glue/service_adapter.h"

namespace WxJqHvCryptoNS {

using namespace orvane;

namespace {

using Sink = IWxHvServiceSink;
using Sinks = SinkList<Sink>;

template <typename... Parameters, typename... Arguments>
void Relay(const Sinks& sinks, void (Sink::*callback)(Parameters...),
           const Arguments&... arguments) {
  sinks.Relay([&](Sink& sink) { (sink.*callback)(arguments...); });
}

WxHvIdentityChanges ChangesOrEmpty(const ErrorOrResult<IdentityChanges>& result) {
  return result.IsError() ? WxHvIdentityChanges() : IdentityChangesToHost(result.GetResult());
}

}  // namespace

std::string WxHvService::GetConfigStr(const WexaAppConfigStrTyp& item) {
  return GetHostConfigStr(item);
}

void WxHvService::OnOrvaneLog(const std::string& line, const LogLevel& level) {
  tvb::WriteMemoryLog("[HvCryptoService]>>>", line, level);
}

void WxHvService::RunOnMainThread(const std::function<void()>& fn) {
  if (runner_) runner_->PostFunction(fn);
}

void WxHvService::OnInitUserPersistentAuthEx(const UserID& uid, const std::string& hardware_id,
                                             const std::string& access_token,
                                             const std::string& server_address, bool ok,
                                             const std::string& message) {
  if (const auto callback = std::exchange(init_callback_, nullptr)) callback(ok);
  Relay(sinks_, &Sink::OnInitUserPersistentAuthEx, uid.str(), hardware_id, access_token,
        server_address, ok, message);
}

void WxHvService::OnLogoutAndDeprovision(const UserID& uid) {
  Relay(sinks_, &Sink::OnLogoutAndDeprovision, uid.str());
}

void WxHvService::OnDeviceIsProvisioned(const std::string& request,
                                        const ErrorOrResult<bool>& result) {
  const bool ok = !result.IsError();
  Relay(sinks_, &Sink::OnDeviceIsProvisioned, request, ok, ok && result.GetResult(),
        HostErrorOf(result));
}

void WxHvService::OnGetIdentityAndDevices(const std::string& request,
                                          const ErrorOrResult<IdentityAndDevices>& result) {
  const auto fill = [](auto& record, const IdentityAndDevices& identity) {
    record.identity = IdentityAndDevicesToHost(identity);
  };
  Relay(sinks_, &Sink::OnGetIdentityAndDevices, request,
        ToHostResult<WxHvIdentityAndDevicesResult>(result, fill));
}

void WxHvService::OnEnsureDeviceIsProvisioned(
    const std::string& request, const ErrorOrResult<EnsureDeviceIsProvisionedResult>& result) {
  if (!result.IsError() && result.GetResult().has_identity_and_devices) {
    cached_identity_ = result.GetResult().identity_and_devices;
  }
  const auto fill = [](auto& record, const EnsureDeviceIsProvisionedResult& value) {
    record.status = static_cast<int32_t>(value.result);
    if (value.has_identity_and_devices) {
      record.identity = IdentityAndDevicesToHost(value.identity_and_devices);
    }
  };
  Relay(sinks_, &Sink::OnEnsureDeviceIsProvisioned, request,
        ToHostResult<WxHvEnsureDeviceIsProvisionedResult>(result, fill));
}

void WxHvService::OnProvisionFirstDevice(const std::string& request,
                                         const ErrorOrResult<ProvisionFirstDeviceResult>& result) {
  Relay(sinks_, &Sink::OnProvisionFirstDevice, request, ToHostStatus(result));
}

void WxHvService::OnReviewIdentityAndDevices(
    const std::string& request, const ErrorOrResult<ReviewIdentityAndDevicesResult>& result) {
  Relay(sinks_, &Sink::OnReviewIdentityAndDevices, request, ToHostStatus(result));
}

void WxHvService::OnGetDevicesToReviewForBackupKey(
    const std::string& request, const ErrorOrResult<DevicesToReviewForBackupKey>& result) {
  const auto fill = [](auto& record, const DevicesToReviewForBackupKey& review) {
    record.seqno = review.seqno;
    record.devices = ConvertEach(review.devices, DeviceInfoToHost);
    record.identity = IdentityAndDevicesToHost(review.identity_and_devices);
  };
  Relay(sinks_, &Sink::OnGetDevicesToReviewForBackupKey, request,
        ToHostResult<WxHvDevicesToReviewResult>(result, fill));
}

void WxHvService::OnIdentityOrDeviceChanged(const IdentityOrDeviceChangedData&) {
  Relay(sinks_, &Sink::OnIdentityOrDeviceChanged, WxHvIdentityOrDeviceChanged());
}

void WxHvService::OnGetProvisioningIdentityChanges(const std::string& request,
                                                   const ErrorOrResult<IdentityChanges>& result) {
  Relay(sinks_, &Sink::OnGetProvisioningIdentityChanges, request, !result.IsError(),
        ChangesOrEmpty(result), HostErrorOf(result));
}

void WxHvService::OnProvisioningReviewIdentityChanges(const std::string& request,
                                                      const Status& result) {
  Relay(sinks_, &Sink::OnProvisioningReviewIdentityChanges, request, !result.IsError(),
        HostErrorOf(result));
}

void WxHvService::OnGetIdentityChanges(const std::string& request,
                                       const ErrorOrResult<IdentityChanges>& result) {
  Relay(sinks_, &Sink::OnGetIdentityChanges, request, !result.IsError(), ChangesOrEmpty(result),
        HostErrorOf(result));
}

void WxHvService::OnReviewIdentityChanges(const std::string& request, const Status& result) {
  Relay(sinks_, &Sink::OnReviewIdentityChanges, request, !result.IsError(), HostErrorOf(result));
}

void WxHvService::OnRevokeDevice(const std::string& request, const Status& result) {
  Relay(sinks_, &Sink::OnRevokeDevice, request, ToHostStatus(result));
}

void WxHvService::SendIPCMessage(const uint64_t& channel, const std::string& message) {
  Relay(sinks_, &Sink::SendIPCMessage, channel, message.data(), message.size());
}

void WxHvService::OnGenerateBackupKey(const std::string& request,
                                      const ErrorOrResult<std::string>& result) {
  const bool ok = !result.IsError();
  Relay(sinks_, &Sink::OnGenerateBackupKey, request, ok, ok ? result.GetResult() : "",
        HostErrorOf(result));
}

void WxHvService::OnGenerateBackupKeyEx(const std::string& request,
                                        const ErrorOrResult<GenerateBackupKeyResult>& result) {
  const auto fill = [](auto& record, const GenerateBackupKeyResult& generated) {
    record.result = BackupKeyResultToHost(generated);
  };
  Relay(sinks_, &Sink::OnGenerateBackupKeyEx, request,
        ToHostResult<WxHvBackupKeyExResult>(result, fill));
}

void WxHvService::OnApproveFromBackupKey(const std::string& request, const Status& result) {
  const bool ok =
      !result.IsError() || result.GetError().get_error_code() == ErrorCode::kNothingToApprove;
  Relay(sinks_, &Sink::OnApproveFromBackupKey, request, ok,
        ok ? WxHvErrorInfo() : HostErrorOf(result));
}

void WxHvService::NotifyNeedBackupKey() { Relay(sinks_, &Sink::NotifyNeedBackupKey); }

void WxHvService::NotifyDismissIdentityOrDeviceChanged(
    const NotifyDismissIdentityOrDeviceChangedData& data) {
  Relay(sinks_, &Sink::NotifyDismissIdentityOrDeviceChanged, data.seqno);
}

void WxHvService::NotifyDeviceApproved(const DeviceApprovedInfo& info) {
  Relay(sinks_, &Sink::NotifyDeviceApproved, WxHvDeviceApproved{info.approved_by_backup_key});
}

void WxHvService::NotifyFingerprintChanged(const FingerprintChangedInfo& info) {
  Relay(sinks_, &Sink::NotifyFingerprintChanged,
        WxHvFingerprintChange{.second_text = info.email, .time = info.time});
}

}  // namespace WxJqHvCryptoNS
