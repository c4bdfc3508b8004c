#include "glue/bridges/voicemail_bridge.h"

#include <utility>

#include "glue/conversions.h"
#include "glue/host_platform.h"

namespace WxJqHvCryptoNS {

using namespace orvane;

namespace {

WxHvCanDecryptItem ItemToHost(const voicemail::CanDecryptResult& result) {
  return {.code = result.error_code,
          .message = result.error_msg,
          .can_decrypt = result.error_code == 0,
          .approver_devices = ConvertEach(result.approvers, DeviceInfoToHost)};
}

}  // namespace

WxHvVoicemailCrypto::WxHvVoicemailCrypto(std::shared_ptr<voicemail::IVoicemail> voicemail)
    : voicemail_(std::move(voicemail)) {}

WxHvVoicemailCrypto::~WxHvVoicemailCrypto() {
  if (voicemail_) voicemail_->Uninit();
}

bool WxHvVoicemailCrypto::Init() {
  if (!initialised_) initialised_ = voicemail_ && !voicemail_->Init(this).IsError();
  return initialised_;
}

// Here and below: the service may answer at once, and a sink may then destroy the bridge, so the
// call holds its own reference.
bool WxHvVoicemailCrypto::InitUserPersistentAuth() {
  if (!Init()) return false;
  std::shared_ptr(voicemail_)->InitUserPersistentAuth(InitUserPersistentAuthOptions());
  return true;
}

bool WxHvVoicemailCrypto::InitUserPersistentAuthComplete() {
  return voicemail_ && voicemail_->InitUserPersistentAuthComplete();
}

void WxHvVoicemailCrypto::OpenDecryptionSession(const Kvq::CStringT& session_id,
                                                const Kvq::CStringT& manifest) {
  if (const auto voicemail = voicemail_) {
    voicemail->OpenDecryptionSession(FromHostString(session_id), manifest.bytes());
  }
}

void WxHvVoicemailCrypto::CanDecrypt(const Kvq::CStringT& request, const HostStrings& manifests) {
  if (const auto voicemail = voicemail_) {
    voicemail->CanDecrypt(FromHostString(request), {ConvertEach(manifests, &Kvq::CStringT::bytes)});
  }
}

void WxHvVoicemailCrypto::OnOrvaneLog(const std::string& line, const LogLevel& level) {
  tvb::WriteMemoryLog("[WxHvVoicemailCrypto]>>>", line, level);
}

void WxHvVoicemailCrypto::OnInitUserPersistentAuthEx(const UserID& uid,
                                                     const std::string& hardware_id,
                                                     const std::string& access_token,
                                                     const std::string& server_address, bool ok,
                                                     const std::string& message) {
  sinks_.Relay([&](Sink& sink) {
    sink.OnInitUserPersistentAuthEx(uid.str(), hardware_id, access_token, server_address, ok,
                                    message);
  });
}

void WxHvVoicemailCrypto::OnOpenDecryptionSession(const std::string& session_id,
                                                  const Status& result) {
  const bool success = !result.IsError();
  sinks_.Relay([&](Sink& sink) { sink.OnOpenDecryptionSession(session_id, &success); });
}

void WxHvVoicemailCrypto::OnCanDecrypt(const std::string& request,
                                       const ErrorOrResult<voicemail::CanDecryptResponse>& result) {
  const auto record =
      ToHostResult<WxHvCanDecryptResponse>(result, [](auto& host, const auto& response) {
        host.items = ConvertEach(response.results, ItemToHost);
      });
  sinks_.Relay([&](Sink& sink) { sink.OnCanDecrypt(request, record); });
}

void WxHvVoicemailCrypto::NotifyDeviceApproved(const DeviceApprovedInfo&) {
  const WxHvDeviceApproved empty;
  sinks_.Relay([&](Sink& sink) { sink.NotifyDeviceApproved(&empty); });
}

}  // namespace WxJqHvCryptoNS
