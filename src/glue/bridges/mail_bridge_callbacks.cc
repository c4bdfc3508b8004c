#include "glue/bridges/mail_bridge.h"
#include "glue/conversions.h"

namespace WxJqHvCryptoNS {

using namespace orvane;
using namespace orvane::wmail;

namespace {

using Sink = IWxHvWmailCryptoSink;

// The text of a result; empty for an error.
template <typename E>
Kvq::CStringT TextOf(const ErrorOrResult<std::string, E>& result) {
  return result.IsError() ? Kvq::CStringT() : ToHostString(result.GetResult());
}

Kvq::CStringT TextOf(const ErrorOrResult<MetadataDecryptionResponse>& result) {
  return result.IsError() ? Kvq::CStringT() : ToHostString(result.GetResult().plaintext);
}

template <typename E>
uint64_t SessionIdOf(const ErrorOrResult<uint64_t, E>& result) {
  return result.IsError() ? 0 : result.GetResult();
}

WxHvErrorInfo OpenErrorToHost(const NeedApprovalError& error) {
  return error.get_error_code() == ErrorCode::kNeedsDeviceApproval ? NeedApprovalErrorToHost(error)
                                                                   : ErrorDescToHostError(error);
}

WxHvFingerprintChange ChangeToHost(const FingerprintChange& change) {
  return {change.email, change.fingerprint, change.fingerprint_time};
}

WxHvEmailIdentity IdentityToHost(const EmailIdentityResponse& response) {
  return {.email_address = response.email_address,
          .status = static_cast<int32_t>(response.status),
          .has_pqc_key = response.has_pqc_key};
}

}  // namespace

template <typename Callback, typename Result>
void WxHvWmailCrypto::tellText(Callback callback, const std::string& request,
                               const Result& result) {
  tell(callback, request, !result.IsError(), TextOf(result), HostErrorOf(result));
}

void WxHvWmailCrypto::WebServiceRequest(const std::string& request) {
  tell(&Sink::WebServiceRequest, request);
}

std::string WxHvWmailCrypto::GetConfigStr(const WexaAppConfigStrTyp& item) {
  return GetHostConfigStr(item);
}

void WxHvWmailCrypto::OnOrvaneLog(const std::string& line, const LogLevel& level) {
  if (level == LogLevel::kInfo) tell(&Sink::OnLog, "[WxHvWmailCrypto]>>>" + line);
}

void WxHvWmailCrypto::OnInitUserPersistentAuthEx(const UserID&, const std::string&,
                                                 const std::string&, const std::string&, bool ok,
                                                 const std::string& message) {
  tell(&Sink::OnInitUserPersistentAuthEx, ok, message);
}

void WxHvWmailCrypto::SendIPCMessage(const std::string& message) {
  tell(&Sink::SendIPCMessage, message.data(), message.size());
}

void WxHvWmailCrypto::OnManifestCreated(const std::string& request,
                                        const ErrorOrResult<std::string>& result) {
  tellText(&Sink::OnManifestCreated, request, result);
}

void WxHvWmailCrypto::OnCreateManifestV2(
    const std::string& request, const ErrorOrResult<std::string, FingerprintChangedError>& result) {
  std::vector<WxHvFingerprintChange> changes;
  if (result.IsError() && result.GetError().get_error_code() == ErrorCode::kFingerprintChanged) {
    changes = ConvertEach(result.GetError().changes, ChangeToHost);
  }
  tell(&Sink::OnCreateManifestV2, request, !result.IsError(), TextOf(result), HostErrorOf(result),
       changes);
}

void WxHvWmailCrypto::OnOpenDecrypterSession(const std::string& request,
                                             const ErrorOrResult<uint64_t>& result) {
  tell(&Sink::OnOpenDecrypterSession, request, !result.IsError(), SessionIdOf(result),
       HostErrorOf(result));
}

void WxHvWmailCrypto::OnOpenDecrypterSessionV2(
    const std::string& request,
    const ErrorOrResult<uint64_t, OnOpenDecrypterSessionV2Error>& result) {
  tell(&Sink::OnOpenDecrypterSession, request, !result.IsError(), SessionIdOf(result),
       result.IsError() ? OpenErrorToHost(result.GetError()) : WxHvErrorInfo());
}

void WxHvWmailCrypto::OnOpenDecrypterSessionBatch(
    const std::string& request, const ErrorOrResult<DecrypterSessionBatch>& result) {
  std::vector<uint64_t> session_ids;
  std::vector<WxHvErrorInfo> errors;
  if (result.IsError()) {
    errors.push_back(HostErrorOf(result));
  } else {
    for (const auto& opened : result.GetResult()) {
      session_ids.push_back(SessionIdOf(opened));
      if (opened.IsError()) errors.push_back(OpenErrorToHost(opened.GetError()));
    }
  }
  tell(&Sink::OnOpenDecrypterSessionBatch, request, !result.IsError(), session_ids, errors);
}

void WxHvWmailCrypto::OnHasIdentityByEmail(const std::string& request,
                                           const ErrorOrResult<EmailIdentityResponse>& result) {
  WxHvEmailIdentity identity;
  SigchainFingerprintItem item;
  bool found = false;
  if (!result.IsError()) {
    const EmailIdentityResponse& response = result.GetResult();
    found = response.sigchain_fingerprints.contains(response.email_address);
    item = response.get_sigchain_fingerprint();
    identity = IdentityToHost(response);
    identity.fingerprint_status = static_cast<int32_t>(item.verfication_status);
    identity.fingerprint_time = item.fingerprint_time;
  }
  tell(&Sink::OnHasIdentityByEmail, request, found, identity, HostErrorOf(result),
       item.fingerprint);
}

void WxHvWmailCrypto::OnHasIdentityByEmailBatch(
    const std::string& request, const ErrorOrResult<std::vector<EmailIdentityResponse>>& result) {
  std::vector<WxHvEmailIdentity> identities;
  if (!result.IsError()) {
    identities = ConvertEach(result.GetResult(), [](const EmailIdentityResponse& response) {
      WxHvEmailIdentity identity = IdentityToHost(response);
      identity.fingerprint = response.get_sigchain_fingerprint().fingerprint;
      return identity;
    });
  }
  tell(&Sink::OnHasIdentityByEmailBatch, request, !result.IsError(), identities,
       HostErrorOf(result));
}

void WxHvWmailCrypto::OnLabelEncrypted(const std::string& request,
                                       const ErrorOrResult<std::string>& result) {
  tellText(&Sink::OnLabelEncrypted, request, result);
}

void WxHvWmailCrypto::OnLabelDecrypted(const std::string& request,
                                       const ErrorOrResult<MetadataDecryptionResponse>& result) {
  tellText(&Sink::OnLabelDecrypted, request, result);
}

void WxHvWmailCrypto::OnLabelDecryptedBatch(
    const std::string& request,
    const ErrorOrResult<std::vector<ErrorOrResult<MetadataDecryptionResponse>>>& result) {
  HostStrings plaintexts;
  WxHvErrorInfo error = HostErrorOf(result);
  if (!result.IsError()) {
    for (const auto& label : result.GetResult()) {
      plaintexts.push_back(TextOf(label));
      if (label.IsError()) error = HostErrorOf(label);
    }
  }
  tell(&Sink::OnLabelDecryptedBatch, request, !result.IsError(), plaintexts, error);
}

void WxHvWmailCrypto::OnUserSettingEncrypted(const std::string& request,
                                             const UserSettingType& type,
                                             const ErrorOrResult<std::string>& result) {
  tell(&Sink::OnUserSettingEncrypted, request, !result.IsError(), static_cast<int32_t>(type),
       TextOf(result), HostErrorOf(result));
}

void WxHvWmailCrypto::OnUserSettingDecrypted(
    const std::string& request, const UserSettingType& type,
    const ErrorOrResult<MetadataDecryptionResponse>& result) {
  tell(&Sink::OnUserSettingDecrypted, request, !result.IsError(), static_cast<int32_t>(type),
       TextOf(result), HostErrorOf(result));
}

void WxHvWmailCrypto::OnSubjectEncrypted(const std::string& request,
                                         const ErrorOrResult<std::string>& result) {
  tellText(&Sink::OnSubjectEncrypted, request, result);
}

void WxHvWmailCrypto::OnSubjectDecrypted(const std::string& request,
                                         const ErrorOrResult<std::string>& result) {
  tellText(&Sink::OnSubjectDecrypted, request, result);
}

void WxHvWmailCrypto::NotifyUserKeys(const std::string& request,
                                     const ErrorOrResult<UserKeysAtSeqno>& result) {
  tell(&Sink::NotifyUserKeys, !result.IsError(), request, WxHvUserKeys(), HostErrorOf(result));
}

void WxHvWmailCrypto::OnGrantDelegateHistoricalAccess(
    const std::string& request,
    const ErrorOrResult<GrantDelegateHistoricalAccessResponse>& result) {
  tell(&Sink::OnGrantDelegateHistoricalAccess, request, WxHvGrantDelegateHistoricalAccessResponse(),
       HostErrorOf(result));
}

}  // namespace WxJqHvCryptoNS
