#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "glue/bridges/escrow_link.h"
#include "glue/bridges/session_bridge.h"
#include "glue/bridges/voicemail_downloader.h"
#include "glue/bridges/voicemail_player.h"

namespace WxJqHvCryptoNS {

// Stands between the host and the library's escrow service. For the main thread, but for the
// session calls and callbacks and the answers of the host's web service.
//
// A sink may uninitialise the module from inside its call, and so may one that the library calls
// before it returns. The bridge lasts until every sink has returned; any call that goes on after a
// sink, or after the library, holds a reference to the bridge of its own, and then finds it shut
// down.
class WxHvEscrowService final : public orvane::IWexaAppEscrowService,
                                public IWxHvEscrowService,
                                public SessionBridge,
                                public std::enable_shared_from_this<WxHvEscrowService> {
 public:
  // Initialises `service`. Null, with nothing left behind, if there is none or it refuses. The
  // store and the provider are borrowed until Shutdown.
  static std::shared_ptr<WxHvEscrowService> Create(
      const std::shared_ptr<orvane::IEscrowService>& service, orvane::ISecretStore* secret_store,
      const ProviderSlot& provider);
  ~WxHvEscrowService() override;

  // Ends the escrow service, the downloads and the runners, and leaves the host's web service.
  void Shutdown();

  // The host's calls: escrow_bridge.cc.
  bool OnReadCiphertext(const Kvq::CStringT& session_id, const Kvq::CStringT& call_id,
                        int32_t success, const std::string& ciphertext) override;
  void AddSink(IWxHvEscrowServiceSink* sink) override { link_.sinks.Add(sink); }
  void RemoveSink(IWxHvEscrowServiceSink* sink) override { link_.sinks.Remove(sink); }
  void InitUserPersistentAuth() override;
  bool InitUserPersistentAuthComplete() override;
  void DeviceIsProvisionedAndApproved(const Kvq::CStringT& request) override;
  void EnsureDeviceIsProvisioned(const Kvq::CStringT& request) override;
  void WebInput(const Kvq::CStringT& request, const std::string& json) override;
  void OnDisplayConsentPrompt(const Kvq::CStringT& request, const Kvq::CStringT& prompt_request,
                              const WxHvEscrowUIData& ui_data) override;
  void GenerateBackupKey(const Kvq::CStringT& request) override;
  void OpenVoicemailDecryptionSessionBatch(
      const Kvq::CStringT& request, const Kvq::CStringT& escrowee_user_id,
      const std::vector<WxHvVoicemailOpenRequest>& requests) override;
  void OpenEmailDecrypterSessionBatch(
      const Kvq::CStringT& request, const Kvq::CStringT& escrowee_address,
      const std::vector<orvane::wmail::OpenDecryptionSessionRequest>& requests,
      const orvane::wmail::DecryptOptions& options) override;
  bool DecryptAndVerifyByIndex(uint64_t session_id, int32_t index, const std::string& ciphertext,
                               Kvq::CStringT& plaintext) override;
  bool StartVoicemailPlayback(const Kvq::CStringT& request,
                              const Kvq::CStringT& voicemail_id) override {
    return player_.Start(request, voicemail_id);
  }
  void SetPendingWebInput(const std::string& json) override { pending_web_input_ = json; }
  bool ClearVoicemailDownloads() override;
  bool RemoveVoicemailDownload(const Kvq::CStringT& download_id) override;
  void NotifySinks() override { link_.Tell(&Sink::OnNotifySinks); }
  // The voicemails that playback knows of.
  size_t PlayTasks() const { return player_.size(); }

  // The library's calls: escrow_bridge_callbacks.cc.
  using IWexaAppEscrowService::DisplayConsentPrompt;
  using IWexaAppEscrowService::EmailDiscovery;
  using IWexaAppEscrowService::VoicemailDiscovery;
  void WebServiceRequest(const std::string& request) override { link_.provider.Send(request); }
  std::string GetConfigStr(const orvane::WexaAppConfigStrTyp& item) override;
  void OnOrvaneError(const orvane::ErrorDesc&) override {}
  void OnOrvaneLog(const std::string& line, const orvane::LogLevel& level) override;
  void RunOnMainThread(const std::function<void()>& fn) override {
    link_.main_runner->PostFunction(fn);
  }
  void OnInitUserPersistentAuthEx(const orvane::UserID& uid, const std::string& hardware_id,
                                  const std::string& access_token,
                                  const std::string& server_address, bool ok,
                                  const std::string& message) override;
  void OnReadPlaintext(
      const std::string& session_id, const std::string& request,
      const orvane::ErrorOrResult<orvane::voicemail::ReadPlaintextResult>& result) override;
  void ReadCiphertext(const std::string& session_id, const std::string& call_id, uint64_t offset,
                      uint64_t length) override;
  void OnGetPlaintextLength(const std::string& session_id, const std::string& request,
                            const orvane::ErrorOrResult<uint64_t>& result) override;
  void OnCloseDecryptionSession(const std::string& session_id, const std::string& request,
                                const orvane::Status& result) override;
  void OnLogoutAndDeprovision(const orvane::UserID& uid) override;
  void OnDeviceIsProvisionedAndApproved(const std::string& request,
                                        const orvane::ErrorOrResult<bool>& result) override;
  void DisplayConsentPrompt(const std::string& request,
                            const orvane::ErrorOrResult<orvane::WebPromptText>& result) override;
  void EmailDiscovery(const std::string& request,
                      const orvane::ErrorOrResult<std::string>& result) override;
  void VoicemailDiscovery(const std::string& request,
                          const orvane::ErrorOrResult<std::string>& result) override;
  void OnVoicemailOpenDecryptionSessionBatch(
      const std::string& request, const VoicemailDownloader::OpenResult& result) override;
  void OnEmailOpenDecrypterSessionBatch(
      const std::string& request,
      const orvane::ErrorOrResult<orvane::wmail::DecrypterSessionBatch>& result) override;
  void NotifyDeviceApproved(const orvane::DeviceApprovedInfo& info) override;

 private:
  using Sink = IWxHvEscrowServiceSink;

  class ITVXWebServiceSinkProxy final : public TVX_webservice::ITVXWebServiceSink {
   public:
    explicit ITVXWebServiceSinkProxy(const EscrowLink& link) : link_(link) {}
    void OnWebServiceResponse(const std::string& response) override;

   private:
    const EscrowLink& link_;
  };

  // Brings the phone system's answers to the main thread, where they cannot overtake the return of
  // the call that asked.
  class VmDownloadProxy final : public TVX_webservice::PBXWebServiceResponseSink {
   public:
    explicit VmDownloadProxy(WxHvEscrowService& bridge) : bridge_(bridge) {}
    void OnRequestDoneForDownloadFileByUrl(const Kvq::CStringT& request_id,
                                           const Kvq::CStringT& file_path,
                                           int32_t result_code) override;
    void OnRequestDoneForPlayback(const Kvq::CStringT& request_id, const Kvq::CStringT& text,
                                  int32_t result_code) override;

   private:
    WxHvEscrowService& bridge_;
  };

  WxHvEscrowService(std::shared_ptr<orvane::IEscrowService> service, const ProviderSlot& provider);

  std::shared_ptr<orvane::voicemail::IVoicemailDecryptionSession> sessions() const override {
    return link_.service();
  }
  void forEachSessionSink(const std::function<void(SessionSink&)>& visit) const override {
    link_.Visit(visit);
  }
  std::shared_ptr<const WxHvEscrowService> hold() const { return weak_from_this().lock(); }

  void onOwnDeviceChecked(bool ready);
  // By session id.
  using PendingOpens = std::map<std::string, WxHvVoicemailOpenRequest>;
  WxHvVoicemailSessionResult takeOpenedSession(
      PendingOpens& batch, const orvane::voicemail::OpenDecryptionSessionResponse& response);

  EscrowLink link_;
  ITVXWebServiceSinkProxy web_sink_{link_};
  VmDownloadProxy pbx_sink_{*this};
  VoicemailPlayer player_{link_, pbx_sink_};
  VoicemailDownloader downloader_{link_, pbx_sink_};

  // By request id, then session id: each batch's own opens, which go with its answer. A batch that
  // fails as a whole must not leave its manifest to a later open of the same session id, nor may
  // one batch answer with, or drop, the manifest of another batch in flight.
  std::map<std::string, PendingOpens> pending_opens_;
  // Follows each delegation flow from step to step: the request id that awaits a prompt, then that
  // prompt's request bytes until the host confirms it.
  std::set<std::string> delegation_keys_;
  std::string pending_web_input_;
};

}  // namespace WxJqHvCryptoNS
