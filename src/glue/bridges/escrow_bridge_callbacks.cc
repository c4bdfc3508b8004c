#include <utility>

#include "glue/bridges/escrow_bridge.h"
#include "glue/bridges/voicemail_list.h"
#include "glue/conversions.h"
#include "glue/host_platform.h"

namespace WxJqHvCryptoNS {

using namespace orvane;

namespace {

// The request id under which the bridge checks the escrow device for its own ends.
constexpr char kOwnRequestId[] = "{6F0B52D4-91C7-4E3A-A85D-27C4E1B9F063}";

constexpr int32_t kPromptSettingGroup = 4;
constexpr int32_t kPromptSettingEntry = 5;

WxHvEscrowConsentPrompt PromptToHost(const ErrorOrResult<WebPromptText>& result,
                                     TVX_webservice::IWebServiceProvider* provider) {
  return ToHostResult<WxHvEscrowConsentPrompt>(result, [&](auto& host,
                                                           const WebPromptText& prompt) {
    host.command_type = static_cast<uint64_t>(prompt.cmd_type);
    host.identity_and_devices = IdentityAndDevicesToHost(prompt.identity_and_devices);
    host.generated_backup_key = BackupKeyResultToHost(prompt.generated_backup_key);
    host.delegator_email = prompt.delegator_email;
    host.delegatee_email = prompt.delegatee_email;
    host.delegator_fingerprint = TextAndTimeToHost(prompt.delegator_fingerprint);
    host.delegatee_fingerprint = TextAndTimeToHost(prompt.delegatee_fingerprint);
    host.request = prompt.request;
    host.host_setting =
        provider && provider->GetSetting(kPromptSettingGroup, kPromptSettingEntry).value_or(0) != 0;
  });
}

}  // namespace

std::string WxHvEscrowService::GetConfigStr(const WexaAppConfigStrTyp& item) {
  return GetHostConfigStr(item);
}

void WxHvEscrowService::OnOrvaneLog(const std::string& line, const LogLevel& level) {
  tvb::WriteMemoryLog("[WxHvEscrowService]>>>", line, level);
}

void WxHvEscrowService::OnInitUserPersistentAuthEx(const UserID& uid,
                                                   const std::string& hardware_id,
                                                   const std::string& access_token,
                                                   const std::string& server_address, bool ok,
                                                   const std::string& message) {
  const auto self = hold();
  link_.Tell(&Sink::OnInitUserPersistentAuthEx, uid, hardware_id, access_token, server_address, ok,
             message);
  const auto service = link_.service();
  if (ok && service && !pending_web_input_.empty())
    service->DeviceIsProvisionedAndApproved(kOwnRequestId);
}

void WxHvEscrowService::OnDeviceIsProvisionedAndApproved(const std::string& request,
                                                         const ErrorOrResult<bool>& result) {
  const auto self = hold();
  if (request == kOwnRequestId && !result.IsError()) return onOwnDeviceChecked(result.GetResult());
  link_.Tell(
      &Sink::OnDeviceIsProvisionedAndApproved, request,
      ToHostResult<WxHvBoolResult>(result, [](auto& host, bool value) { host.value = value; }));
}

void WxHvEscrowService::onOwnDeviceChecked(bool ready) {
  if (!ready) {
    EnsureDeviceIsProvisioned(kOwnRequestId);
  } else if (!pending_web_input_.empty()) {
    WebInput(Kvq::NewGuid(), std::exchange(pending_web_input_, {}));
  }
}

void WxHvEscrowService::OnLogoutAndDeprovision(const UserID& uid) {
  const auto self = hold();
  link_.Tell(&Sink::OnLogoutAndDeprovision, uid.str());
  if (link_.service()) Shutdown();
}

void WxHvEscrowService::DisplayConsentPrompt(const std::string& request,
                                             const ErrorOrResult<WebPromptText>& result) {
  const auto self = hold();
  const WxHvEscrowConsentPrompt prompt = PromptToHost(result, link_.provider.Get());
  if (prompt.success && result.GetResult().cmd_type == EscrowCommandType::EMAIL_DISCOVERY) {
    OnDisplayConsentPrompt(request, prompt.request, {});
  }

  if (delegation_keys_.erase(request) == 0)
    return link_.Tell(&Sink::DisplayConsentPrompt, request, prompt);
  if (prompt.success) delegation_keys_.insert(prompt.request.bytes());
  link_.Tell(&Sink::DisplayDelegationConsentPrompt, request, prompt);
}

void WxHvEscrowService::EmailDiscovery(const std::string& request,
                                       const ErrorOrResult<std::string>& result) {
  const auto self = hold();
  if (result.IsError()) return;
  link_.Tell(&Sink::EmailDiscovery, request,
             WxHvEmailDiscoveryResult{HostSuccess(), result.GetResult()});
}

void WxHvEscrowService::VoicemailDiscovery(const std::string& request,
                                           const ErrorOrResult<std::string>& result) {
  const auto self = hold();
  const auto tell = [&](const WxHvVoicemailDiscoveryResult& record) {
    link_.Tell(&Sink::VoicemailDiscovery, request, record);
  };
  if (result.IsError()) return tell({{.error = HostErrorOf(result)}});

  const auto list = ParseVoicemailList(result.GetResult());
  if (!list) {
    tell({HostFailure(kHostUnparsable)});
  } else if (list->type == "VOICEMAIL_PLAY") {
    player_.Add(list->voicemails);
    tell({HostSuccess(), list->voicemails});
  } else if (list->type == "VOICEMAIL_DOWNLOAD") {
    downloader_.Start(request, list->voicemails);
  }
}

void WxHvEscrowService::OnVoicemailOpenDecryptionSessionBatch(
    const std::string& request, const VoicemailDownloader::OpenResult& result) {
  // A download that ends here closes its session and starts the next, and sinks hear of both.
  const auto self = hold();
  if (downloader_.OnSessionOpened(request, result)) return;
  PendingOpens batch;
  if (auto node = pending_opens_.extract(request)) batch = std::move(node.mapped());
  const auto fill = [&](auto& host, const auto& responses) {
    for (const auto& response : responses)
      host.sessions.push_back(takeOpenedSession(batch, response));
  };
  const auto record = ToHostResult<WxHvVoicemailSessionBatchResult>(result, fill);
  link_.Tell(&Sink::OnVoicemailOpenDecryptionSessionBatch, request, record);
}

WxHvVoicemailSessionResult WxHvEscrowService::takeOpenedSession(
    PendingOpens& batch, const voicemail::OpenDecryptionSessionResponse& response) {
  const std::string session_id = FromHostString(response.session_id);
  const auto pending = batch.extract(session_id);
  return {.is_pqc = response.is_pqc,
          .session_id = session_id,
          .manifest = pending.empty() ? Kvq::CStringT() : pending.mapped().manifest,
          .status = ToHostStatus(response.result)};
}

void WxHvEscrowService::OnEmailOpenDecrypterSessionBatch(
    const std::string& request, const ErrorOrResult<wmail::DecrypterSessionBatch>& result) {
  const auto self = hold();
  std::vector<uint64_t> session_ids;
  bool ok = !result.IsError();
  if (ok) {
    const auto service = link_.service();
    for (const auto& opened : result.GetResult()) {
      if (opened.IsError()) {
        ok = false;
      } else if (ok) {
        session_ids.push_back(opened.GetResult());
      } else if (service) {
        // The host never learns of the sessions after a failed one.
        service->CloseDecrypterSession(opened.GetResult());
      }
    }
  }
  link_.Tell(&Sink::OnEmailOpenDecrypterSessionBatch, request, &session_ids, ok);
}

void WxHvEscrowService::OnReadPlaintext(
    const std::string& session_id, const std::string& request,
    const ErrorOrResult<voicemail::ReadPlaintextResult>& result) {
  if (downloader_.OnReadPlaintext(session_id, result)) return;
  SessionBridge::OnReadPlaintext(session_id, request, result);
}

void WxHvEscrowService::ReadCiphertext(const std::string& session_id, const std::string& call_id,
                                       uint64_t offset, uint64_t length) {
  if (downloader_.ReadCiphertext(session_id, call_id, offset, length)) return;
  SessionBridge::ReadCiphertext(session_id, call_id, offset, length);
}

void WxHvEscrowService::OnGetPlaintextLength(const std::string& session_id,
                                             const std::string& request,
                                             const ErrorOrResult<uint64_t>& result) {
  if (downloader_.OnGetPlaintextLength(session_id, result)) return;
  SessionBridge::OnGetPlaintextLength(session_id, request, result);
}

void WxHvEscrowService::OnCloseDecryptionSession(const std::string& session_id,
                                                 const std::string& request, const Status& result) {
  const auto self = hold();
  link_.Tell(&Sink::OnCloseDecryptionSession, session_id, request, ToHostStatus(result));
}

void WxHvEscrowService::NotifyDeviceApproved(const DeviceApprovedInfo& info) {
  const auto self = hold();
  link_.Tell(&Sink::NotifyDeviceApproved, info);
}

}  // namespace WxJqHvCryptoNS
