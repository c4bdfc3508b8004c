#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "glue/function_runner.h"
#include "orvane/mail.h"
#include "orvane/module/mail.h"

namespace orvane::wmail {
class Wmail;
}  // namespace orvane::wmail

namespace WxJqHvCryptoNS {

// Stands between the host's mail client and the library's mail service. For the main thread, except
// where the library's interfaces say that they call from others.
class WxHvWmailCrypto final : public IWxHvWmailCrypto,
                              public orvane::wmail::IWmailApp,
                              public orvane::ISecretStore {
 public:
  // With a null `mail` the bridge is detached.
  explicit WxHvWmailCrypto(std::shared_ptr<orvane::wmail::IWmail> mail);
  ~WxHvWmailCrypto() override;

  // The host's calls: mail_bridge.cc.
  bool IsDetached() override { return mail_ == nullptr; }
  bool EncryptLabel(const Kvq::CStringT& request, const Kvq::CStringT& owner,
                    const Kvq::CStringT& label) override;
  bool DecryptLabel(const Kvq::CStringT& request, const Kvq::CStringT& owner,
                    const Kvq::CStringT& ciphertext) override;
  bool EncryptSubject(const Kvq::CStringT& request, const Kvq::CStringT& subject) override;
  bool DecryptSubject(const Kvq::CStringT& request, const Kvq::CStringT& ciphertext) override;
  bool CreateManifestV2(const Kvq::CStringT& request, const Kvq::CStringT& sender,
                        const HostStrings& visible_recipients, const HostStrings& blind_recipients,
                        const std::vector<WxHvManifestEntry>& entries,
                        const Kvq::CStringT& bcc_header,
                        const WxHvKeyResolutionOptions& options) override;
  bool IncomingIPCMessage(const char* data, uint64_t size) override;
  void WebServiceResponse(const std::string& response) override;
  bool HasIdentityByEmailBatch(const Kvq::CStringT& request, const HostStrings& addresses) override;
  bool HasIdentityByEmail(const Kvq::CStringT& request, const Kvq::CStringT& address) override;
  bool EncryptPiece(const Kvq::CStringT& plaintext, WxHvManifestEntry& entry,
                    Kvq::CStringT& ciphertext, WxHvErrorInfo& error) override;
  bool DecryptPiece(const Kvq::CStringT& ciphertext, const WxHvManifestEntry& entry,
                    Kvq::CStringT& plaintext, WxHvErrorInfo& error) override;
  void Init(const Kvq::CStringT& user_id, const Kvq::CStringT& hardware_id,
            const Kvq::CStringT& access_token, const Kvq::CStringT& keyserver_address,
            const Kvq::CStringT& email, IWxHvWmailCryptoSink* sink) override;
  void OpenDecrypterSessionV2(const Kvq::CStringT& request, const Kvq::CStringT& manifest,
                              const Kvq::CStringT& sender_address,
                              const Kvq::CStringT& recipient_address,
                              const Kvq::CStringT& bcc_header, int32_t mailbox) override;
  void CloseDecrypterSession(uint64_t session_id) override;
  bool DecryptAndVerifyByHash(uint64_t session_id, const std::array<uint8_t, 32>& hash,
                              const Kvq::CStringT& ciphertext, Kvq::CStringT& plaintext,
                              WxHvErrorInfo& error) override;
  bool DecryptAndVerifyByIndex(uint64_t session_id, int32_t index, const Kvq::CStringT& ciphertext,
                               Kvq::CStringT& plaintext, WxHvErrorInfo& error) override;
  bool VerificationStatus(uint64_t session_id, WxHvVerificationStatus& status,
                          WxHvErrorInfo& error) override;
  bool UserKeys(const Kvq::CStringT& request) override;
  bool EncryptUserSetting(const Kvq::CStringT& request, const Kvq::CStringT& owner, int32_t type,
                          const Kvq::CStringT& setting) override;
  bool DecryptUserSetting(const Kvq::CStringT& request, const Kvq::CStringT& owner, int32_t type,
                          const Kvq::CStringT& ciphertext) override;
  bool ParseManifest(const Kvq::CStringT& manifest, uint64_t& password_expiration_seconds) override;
  bool VerifyFingerprint(const Kvq::CStringT& request, const Kvq::CStringT& address,
                         const Kvq::CStringT& fingerprint) override;
  void NotifyDelegateUpdate(const std::string& address) override;
  bool GrantDelegateHistoricalAccess(const Kvq::CStringT& request, const Kvq::CStringT& delegator,
                                     const Kvq::CStringT& delegate) override;
  bool DecryptLabelBatch(const Kvq::CStringT& request, const Kvq::CStringT& owner,
                         const HostStrings& ciphertexts) override;
  void OpenDecrypterSessionBatch(const Kvq::CStringT& request,
                                 const std::vector<WxHvOpenDecryptionSessionRequest>& requests,
                                 int32_t mailbox) override;

  // The library's calls: mail_bridge_callbacks.cc.
  void WebServiceRequest(const std::string& request) override;
  std::string GetConfigStr(const orvane::WexaAppConfigStrTyp& item) override;
  void OnOrvaneError(const orvane::ErrorDesc&) override {}
  void OnOrvaneLog(const std::string& line, const orvane::LogLevel& level) override;
  void RunOnMainThread(const std::function<void()>& fn) override { runner_.PostFunction(fn); }
  void OnInitUserPersistentAuthEx(const orvane::UserID& uid, const std::string& hardware_id,
                                  const std::string& access_token,
                                  const std::string& server_address, bool ok,
                                  const std::string& message) override;
  void SendIPCMessage(const std::string& message) override;
  bool IPCSupported() override { return true; }
  void OnManifestCreated(const std::string& request,
                         const orvane::ErrorOrResult<std::string>& result) override;
  void OnCreateManifestV2(
      const std::string& request,
      const orvane::ErrorOrResult<std::string, orvane::wmail::FingerprintChangedError>& result)
      override;
  void OnOpenDecrypterSession(const std::string& request,
                              const orvane::ErrorOrResult<uint64_t>& result) override;
  void OnOpenDecrypterSessionV2(
      const std::string& request,
      const orvane::ErrorOrResult<uint64_t, orvane::wmail::OnOpenDecrypterSessionV2Error>& result)
      override;
  void OnOpenDecrypterSessionBatch(
      const std::string& request,
      const orvane::ErrorOrResult<orvane::wmail::DecrypterSessionBatch>& result) override;
  void OnHasIdentityByEmail(
      const std::string& request,
      const orvane::ErrorOrResult<orvane::wmail::EmailIdentityResponse>& result) override;
  void OnHasIdentityByEmailBatch(
      const std::string& request,
      const orvane::ErrorOrResult<std::vector<orvane::wmail::EmailIdentityResponse>>& result)
      override;
  void OnLabelEncrypted(const std::string& request,
                        const orvane::ErrorOrResult<std::string>& result) override;
  void OnLabelDecrypted(
      const std::string& request,
      const orvane::ErrorOrResult<orvane::wmail::MetadataDecryptionResponse>& result) override;
  void OnLabelDecryptedBatch(
      const std::string& request,
      const orvane::ErrorOrResult<
          std::vector<orvane::ErrorOrResult<orvane::wmail::MetadataDecryptionResponse>>>& result)
      override;
  void OnUserSettingEncrypted(const std::string& request,
                              const orvane::wmail::UserSettingType& type,
                              const orvane::ErrorOrResult<std::string>& result) override;
  void OnUserSettingDecrypted(
      const std::string& request, const orvane::wmail::UserSettingType& type,
      const orvane::ErrorOrResult<orvane::wmail::MetadataDecryptionResponse>& result) override;
  void OnSubjectEncrypted(const std::string& request,
                          const orvane::ErrorOrResult<std::string>& result) override;
  void OnSubjectDecrypted(const std::string& request,
                          const orvane::ErrorOrResult<std::string>& result) override;
  void FingerprintChanged(const std::string&,
                          const std::vector<orvane::wmail::FingerprintChange>&) override {}
  void NeedDeviceApproval(const std::string&,
                          const orvane::wmail::NeedDeviceApprovalResponse&) override {}
  void OnFingerprintVerified(const std::string&, const orvane::Status&) override {}
  void NotifyUserKeys(const std::string& request,
                      const orvane::ErrorOrResult<orvane::wmail::UserKeysAtSeqno>& result) override;
  void OnGrantDelegateHistoricalAccess(
      const std::string& request,
      const orvane::ErrorOrResult<orvane::wmail::GrantDelegateHistoricalAccessResponse>& result)
      override;

  // The mail service asks for a secret store but keeps nothing in it.
  void Set(const std::string&, const std::vector<uint8_t>&) override {}
  bool Get(const std::string&, std::vector<uint8_t>*) override { return true; }
  void Delete(const std::string&) override {}

 private:
  // Calls `operation` unless the bridge is detached or the service would drop the request, which it
  // does before its Init and after its Uninit. The service may answer at once, and the sink may
  // then release the bridge: the call holds its own reference.
  template <typename Operation, typename... Arguments>
  bool issue(Operation operation, const Arguments&... arguments) {
    const auto mail = mail_;
    if (!mail || !takesRequests()) return false;
    ((*mail).*operation)(arguments...);
    return true;
  }

  bool takesRequests() const;

  template <typename Callback, typename... Arguments>
  void tell(Callback callback, const Arguments&... arguments) {
    if (IWxHvWmailCryptoSink* sink = sink_) (sink->*callback)(arguments...);
  }

  template <typename Callback, typename Result>
  void tellText(Callback callback, const std::string& request, const Result& result);

  const std::shared_ptr<orvane::wmail::IWmail> mail_;
  // The library's own service, when `mail_` is one: it says whether it takes requests.
  orvane::wmail::Wmail* const service_;
  std::string user_email_;
  std::atomic<IWxHvWmailCryptoSink*> sink_ = nullptr;
  WxHvThreadFunctionRunner runner_;
};

}  // namespace WxJqHvCryptoNS
