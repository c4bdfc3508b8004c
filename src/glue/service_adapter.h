#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glue/function_runner.h"
#include "glue/provider_slot.h"
#include "glue/sink_list.h"
#include "orvane/module/service.h"
#include "orvane/service.h"

namespace WxJqHvCryptoNS {

class WxHvEscrowService;
class WxHvVoicemailCrypto;
class WxHvWmailCrypto;

// Stands between the host and the library's IService: to the host it is the service, and to the
// library it is the host and both of its secret stores.
//
// For the main thread, except where the library's interfaces say that they call from others.
class WxHvService : public orvane::IWexaAppService,
                    public orvane::ISecretStore,
                    public orvane::IDedicatedSecretStore,
                    public virtual IWxHvService {
 public:
  WxHvService();
  ~WxHvService() override;

  // The host's calls: service_adapter.cc.
  void InitService(IWxHvServiceSink* sink) override;
  void UninitService() final;
  void AddSink(IWxHvServiceSink* sink) override { sinks_.Add(sink); }
  void RemoveSink(IWxHvServiceSink* sink) override { sinks_.Remove(sink); }
  void SetWebServiceProvider(TVX_webservice::IWebServiceProvider* provider) override {
    provider_.Set(provider);
  }
  void InitUserPersistentAuth(const WxHvInitUserPersistentAuthInfo& info) override;
  void IncomingIPCMessage(const uint64_t& id, const char* data, uint64_t size) override;
  void WebServiceResponse(const Kvq::CStringT& response) override;
  void UpdateAccessToken(const Kvq::CStringT& access_token) override;
  void DeviceIsProvisioned(const Kvq::CStringT& request) override;
  void GetProvisioningIdentityChanges(const Kvq::CStringT& request) override;
  void ProvisioningReviewIdentityChanges(const Kvq::CStringT& request,
                                         const Kvq::CStringT& device_name, const uint64_t& seqno,
                                         const HostStrings& to_revoke,
                                         bool acknowledge_access_loss) override;
  void GetIdentityChanges(const Kvq::CStringT& request) override;
  void ReviewIdentityChanges(const Kvq::CStringT& request, const uint64_t& seqno,
                             const HostStrings& to_revoke, bool acknowledge_access_loss) override;
  void EnsureDeviceIsProvisioned(const Kvq::CStringT& request) override;
  void ProvisionFirstDevice(const Kvq::CStringT& request) override;
  void GetIdentityAndDevices(const Kvq::CStringT& request) override;
  void NotifySinks() override;
  void ReviewIdentityAndDevices(const Kvq::CStringT& request, const uint64_t& seqno,
                                const HostStrings& to_revoke,
                                bool acknowledge_access_loss) override;
  void ReviewIdentityAndDevices(const Kvq::CStringT& request,
                                const WxHvReviewedIdentity& reviewed) override;
  void GenerateBackupKey(const Kvq::CStringT& request) override;
  void ApproveFromBackupKey(const Kvq::CStringT& request, const Kvq::CStringT& backup_key,
                            const uint64_t& seqno, const HostStrings& to_revoke,
                            bool acknowledge_access_loss) override;
  void GetDevicesToReviewForBackupKey(const Kvq::CStringT& request,
                                      const Kvq::CStringT& backup_key) override;
  void RevokeDevice(const Kvq::CStringT& request, const HostStrings& devices, const uint64_t& seqno,
                    bool acknowledge_access_loss) override;
  void OnWPNSConnect() override;
  void OnWPNSDisconnect() override;
  void OnWPNSPushData(const Kvq::CStringT& data) override;
  IWxHvWmailCrypto* GetWmailCrypto() override;
  void ReleaseWmailCrypto() final;
  IWxHvVoicemailCrypto* GetVoicemailCrypto() override;
  IWxHvEscrowService* GetEscrowService() override;
  void SetInitUserPersistentAuthCallback(const std::function<void(bool)>& callback) override {
    init_callback_ = callback;
  }
  bool UserHasDeviceKey(const std::string& user_id, const std::string& keyserver_address,
                        orvane::ISecretStore* store) override;
  // On the thread of a decryption session, which UninitService would free under it: logged.
  bool RefusesToEndHere() const;

  // The library's calls: service_adapter_callbacks.cc.
  void WebServiceRequest(const std::string& request) override { provider_.Send(request); }
  std::string GetConfigStr(const orvane::WexaAppConfigStrTyp& item) override;
  void OnOrvaneError(const orvane::ErrorDesc&) override {}
  void OnOrvaneLog(const std::string& line, const orvane::LogLevel& level) override;
  void RunOnMainThread(const std::function<void()>& fn) override;
  void OnInitUserPersistentAuthEx(const orvane::UserID& uid, const std::string& hardware_id,
                                  const std::string& access_token,
                                  const std::string& server_address, bool ok,
                                  const std::string& message) override;
  void OnLogoutAndDeprovision(const orvane::UserID& uid) override;
  void OnDeviceIsProvisioned(const std::string& request,
                             const orvane::ErrorOrResult<bool>& result) override;
  void OnGetIdentityAndDevices(
      const std::string& request,
      const orvane::ErrorOrResult<orvane::IdentityAndDevices>& result) override;
  void OnEnsureDeviceIsProvisioned(
      const std::string& request,
      const orvane::ErrorOrResult<orvane::EnsureDeviceIsProvisionedResult>& result) override;
  void OnProvisionFirstDevice(
      const std::string& request,
      const orvane::ErrorOrResult<orvane::ProvisionFirstDeviceResult>& result) override;
  void OnReviewIdentityAndDevices(
      const std::string& request,
      const orvane::ErrorOrResult<orvane::ReviewIdentityAndDevicesResult>& result) override;
  void OnGetDevicesToReviewForBackupKey(
      const std::string& request,
      const orvane::ErrorOrResult<orvane::DevicesToReviewForBackupKey>& result) override;
  void OnIdentityOrDeviceChanged(const orvane::IdentityOrDeviceChangedData& data) override;
  void OnGetProvisioningIdentityChanges(
      const std::string& request,
      const orvane::ErrorOrResult<orvane::IdentityChanges>& result) override;
  void OnProvisioningReviewIdentityChanges(const std::string& request,
                                           const orvane::Status& result) override;
  void OnGetIdentityChanges(const std::string& request,
                            const orvane::ErrorOrResult<orvane::IdentityChanges>& result) override;
  void OnReviewIdentityChanges(const std::string& request, const orvane::Status& result) override;
  void OnRevokeDevice(const std::string& request, const orvane::Status& result) override;
  void OnRotateDeviceKey(const std::string&, const orvane::Status&) override {}
  void OnRenameDevice(const std::string&, const orvane::Status&) override {}
  void OnRotatePUK(const std::string&, const orvane::Status&) override {}
  void OnApprovalModal(const orvane::IdentityChanges&) override {}
  void SendIPCMessage(const uint64_t& channel, const std::string& message) override;
  void OnGenerateBackupKey(const std::string& request,
                           const orvane::ErrorOrResult<std::string>& result) override;
  void OnGenerateBackupKeyEx(
      const std::string& request,
      const orvane::ErrorOrResult<orvane::GenerateBackupKeyResult>& result) override;
  void OnApproveFromBackupKey(const std::string& request, const orvane::Status& result) override;
  void NotifyNeedBackupKey() override;
  void NotifyDismissIdentityOrDeviceChanged(
      const orvane::NotifyDismissIdentityOrDeviceChangedData& data) override;
  void NotifyDeviceApproved(const orvane::DeviceApprovedInfo& info) override;
  void NotifyFingerprintChanged(const orvane::FingerprintChangedInfo& info) override;

  // The secret stores: service_adapter_stores.cc.
  void Set(const std::string& key, const std::vector<uint8_t>& value) override;
  bool Get(const std::string& key, std::vector<uint8_t>* out) override;
  void Delete(const std::string& key) override;
  orvane::Status Set(const orvane::UserID& uid, const std::vector<uint8_t>& value) override;
  orvane::ErrorOrResult<std::vector<uint8_t>> Get(const orvane::UserID& uid) override;
  orvane::Status Delete(const orvane::UserID& uid) override;

 protected:
  // For the destructors: UninitService, after which InitService is refused, since a Service started
  // from a sink that the end calls would outlive this object.
  void endForGood();

 private:
  // The facade may call back, and a sink may then uninitialise: the call holds its own reference.
  template <typename Call>
  void withFacade(const Call& call) {
    if (const auto facade = facade_) call(*facade);
  }

  template <typename Call>
  void withFacadeAndDevices(const HostStrings& ids, const Call& call);
  template <typename Call, typename Answer>
  void answerIfRefused(const Kvq::CStringT& request, const char* operation, const Call& call,
                       Answer answer);

  // The sinks that the library's answers and notices reach: none while a run that UninitService
  // ends delivers its last ones, even to a sink that has started the service again meanwhile.
  const SinkList<IWxHvServiceSink>& answerSinks() const;
  // Whether those callbacks may change what the next run uses.
  bool answersAreTheLiveRuns() const { return ending_runs_ == 0; }

  SinkList<IWxHvServiceSink> sinks_;
  ProviderSlot provider_;
  std::shared_ptr<orvane::IService> facade_;
  std::unique_ptr<WxHvWmailCrypto> mail_;
  std::unique_ptr<WxHvVoicemailCrypto> voicemail_;
  std::shared_ptr<WxHvEscrowService> escrow_;
  // What the bridge is made on, kept from the first time the host asks for it.
  std::shared_ptr<orvane::IEscrowService> escrow_service_;
  std::function<void(bool)> init_callback_;
  std::unique_ptr<WxHvThreadFunctionRunner> runner_;  // Lives as long as the facade.
  // What the host was last shown, and so what ProvisionFirstDevice consents to.
  std::optional<orvane::IdentityAndDevices> cached_identity_;
  // Main thread. The runs whose Uninit UninitService is carrying out.
  int ending_runs_ = 0;
  bool ended_for_good_ = false;
};

}  // namespace WxJqHvCryptoNS
