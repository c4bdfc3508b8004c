// The module's service interface: orvane/service.h in the host's types, which also explains the
// operations. Results go to every sink, in the order of registration, on the main thread.

#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvane/module/records.h"

namespace orvane {
class ISecretStore;
}
namespace TVX_webservice {
class IWebServiceProvider;
}

// The default bodies use none of their parameters, whose names are documentation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace WxJqHvCryptoNS {

class IWxHvEscrowService;
class IWxHvVoicemailCrypto;
class IWxHvWmailCrypto;

struct WxHvReviewedIdentity {
  uint64_t seqno = 0;
  HostStrings to_revoke;  // Every other device that awaits review is approved.
  bool acknowledge_access_loss = false;
  bool escrow_consent = false;
  WxHvEscrowAdminInfo escrow_admin;
};

struct WxHvIdentityAndDevicesResult : WxHvOutcome {
  WxHvIdentityAndDevices identity;
};

struct WxHvEnsureDeviceIsProvisionedResult : WxHvOutcome {
  int32_t status = 0;  // An orvane::EnsureDeviceIsProvisionedResult::Result.
  std::optional<WxHvIdentityAndDevices> identity;
};

struct WxHvDevicesToReviewResult : WxHvOutcome {
  uint64_t seqno = 0;
  std::vector<WxHvDeviceInfo> devices;
  WxHvIdentityAndDevices identity;
};

struct WxHvBackupKeyExResult : WxHvOutcome {
  WxHvBackupKeyResult result;
};

struct WxHvChangedItem {
  Kvq::CStringT text;
  uint64_t value = 0;
};

struct WxHvIdentityChanges {
  uint64_t seqno = 0;
  std::vector<WxHvDeviceInfo> devices;  // With the device type in `reserved`.
  std::vector<WxHvChangedItem> first_changes;
  std::vector<WxHvChangedItem> second_changes;
  Kvq::CStringT data;  // In hex.
};

struct WxHvIdentityOrDeviceChanged {};

// Implemented by the host. Arguments last only as long as the call.
class IWxHvServiceSink {
 public:
  virtual ~IWxHvServiceSink() = default;

  virtual void OnInitUserPersistentAuthEx(const Kvq::CStringT& user_id,
                                          const Kvq::CStringT& hardware_id,
                                          const Kvq::CStringT& access_token,
                                          const Kvq::CStringT& keyserver_address, bool ok,
                                          const Kvq::CStringT& message) {}
  virtual void SendIPCMessage(const uint64_t& id, const char* data, uint64_t size) {}

  // The secret store. Writes go to every sink; reads ask them in turn until one returns non-zero,
  // whose bytes are copied at once. If all return 0 the store counts as unreachable, so the last
  // sink has to answer an absent key with non-zero and a size of 0.
  virtual void SetSecret(const Kvq::CStringT& key, const uint8_t* value, uint64_t size) {}
  virtual int32_t GetSecret(const Kvq::CStringT& key, const uint8_t** value, uint64_t* size) {
    return 0;
  }
  virtual void DeleteSecret(const Kvq::CStringT& key) {}

  virtual void OnDeviceIsProvisioned(const Kvq::CStringT& request, bool ok, bool provisioned,
                                     const WxHvErrorInfo& error) {}
  virtual void OnGetProvisioningIdentityChanges(const Kvq::CStringT& request, bool ok,
                                                const WxHvIdentityChanges& changes,
                                                const WxHvErrorInfo& error) {}
  virtual void OnProvisioningReviewIdentityChanges(const Kvq::CStringT& request, bool ok,
                                                   const WxHvErrorInfo& error) {}
  virtual void OnGetIdentityChanges(const Kvq::CStringT& request, bool ok,
                                    const WxHvIdentityChanges& changes,
                                    const WxHvErrorInfo& error) {}
  virtual void OnReviewIdentityChanges(const Kvq::CStringT& request, bool ok,
                                       const WxHvErrorInfo& error) {}
  virtual void OnGenerateBackupKey(const Kvq::CStringT& request, bool ok,
                                   const Kvq::CStringT& backup_key, const WxHvErrorInfo& error) {}
  // A device that needed no approval counts as a success.
  virtual void OnApproveFromBackupKey(const Kvq::CStringT& request, bool ok,
                                      const WxHvErrorInfo& error) {}
  virtual void OnEnsureDeviceIsProvisioned(const Kvq::CStringT& request,
                                           const WxHvEnsureDeviceIsProvisionedResult& result) {}
  virtual void OnGetIdentityAndDevices(const Kvq::CStringT& request,
                                       const WxHvIdentityAndDevicesResult& result) {}
  virtual void OnProvisionFirstDevice(const Kvq::CStringT& request,
                                      const WxHvStatusResult& result) {}
  virtual void OnReviewIdentityAndDevices(const Kvq::CStringT& request,
                                          const WxHvStatusResult& result) {}
  virtual void OnIdentityOrDeviceChanged(const WxHvIdentityOrDeviceChanged& data) {}
  virtual void NotifyNeedBackupKey() {}
  virtual void OnGetDevicesToReviewForBackupKey(const Kvq::CStringT& request,
                                                const WxHvDevicesToReviewResult& result) {}
  virtual void OnGenerateBackupKeyEx(const Kvq::CStringT& request,
                                     const WxHvBackupKeyExResult& result) {}
  virtual void OnLogoutAndDeprovision(const Kvq::CStringT& user_id) {}
  virtual void NotifyDeviceApproved(const WxHvDeviceApproved& info) {}
  virtual void OnRevokeDevice(const Kvq::CStringT& request, const WxHvStatusResult& result) {}
  virtual void NotifyFingerprintChanged(const WxHvFingerprintChange& change) {}
  virtual void NotifyDismissIdentityOrDeviceChanged(uint64_t seqno) {}
  virtual void OnNotifySinks() {}
};

// Implemented by the module. A request is dropped, with no answer, outside InitService and
// UninitService, and when one of its device ids is not hex.
class IWxHvService {
 public:
  virtual ~IWxHvService() = default;

  virtual void InitService(IWxHvServiceSink* sink) = 0;
  // Forgets the sinks and destroys the three bridges. The provider stays. Refused on the thread on
  // which a decryption session calls ReadCiphertext; the memory log, which is given info lines
  // only, does not show the refusal. A sink that the ending bridges call from inside it gets null
  // for every bridge it asks for, unless it has called InitService there: that starts a service
  // that outlasts this call, and the bridges it asks for then are that service's. The answers that
  // the ending service still gives reach no sink, not even one that InitService has added there.
  // During TermModule, which calls UninitService, InitService is refused.
  virtual void UninitService() = 0;

  // Sinks and the provider are borrowed.
  virtual void AddSink(IWxHvServiceSink* sink) = 0;
  virtual void RemoveSink(IWxHvServiceSink* sink) = 0;
  virtual void SetWebServiceProvider(TVX_webservice::IWebServiceProvider* provider) = 0;

  virtual void InitUserPersistentAuth(const WxHvInitUserPersistentAuthInfo& info) = 0;
  virtual void IncomingIPCMessage(const uint64_t& id, const char* data, uint64_t size) = 0;
  virtual void WebServiceResponse(const Kvq::CStringT& response) = 0;
  virtual void UpdateAccessToken(const Kvq::CStringT& access_token) = 0;
  virtual void DeviceIsProvisioned(const Kvq::CStringT& request) = 0;

  // The library no longer has these four. Each is answered at once, with library code 1.
  virtual void GetProvisioningIdentityChanges(const Kvq::CStringT& request) = 0;
  virtual void ProvisioningReviewIdentityChanges(const Kvq::CStringT& request,
                                                 const Kvq::CStringT& device_name,
                                                 const uint64_t& seqno,
                                                 const HostStrings& to_revoke,
                                                 bool acknowledge_access_loss) = 0;
  virtual void GetIdentityChanges(const Kvq::CStringT& request) = 0;
  virtual void ReviewIdentityChanges(const Kvq::CStringT& request, const uint64_t& seqno,
                                     const HostStrings& to_revoke,
                                     bool acknowledge_access_loss) = 0;

  virtual void EnsureDeviceIsProvisioned(const Kvq::CStringT& request) = 0;
  // CONSENTS to the escrow administrator, if any, whom the last OnEnsureDeviceIsProvisioned showed.
  virtual void ProvisionFirstDevice(const Kvq::CStringT& request) = 0;
  virtual void GetIdentityAndDevices(const Kvq::CStringT& request) = 0;
  // Calls every sink's OnNotifySinks.
  virtual void NotifySinks() = 0;
  virtual void ReviewIdentityAndDevices(const Kvq::CStringT& request, const uint64_t& seqno,
                                        const HostStrings& to_revoke,
                                        bool acknowledge_access_loss) = 0;
  virtual void ReviewIdentityAndDevices(const Kvq::CStringT& request,
                                        const WxHvReviewedIdentity& reviewed) = 0;
  virtual void GenerateBackupKey(const Kvq::CStringT& request) = 0;
  virtual void ApproveFromBackupKey(const Kvq::CStringT& request, const Kvq::CStringT& backup_key,
                                    const uint64_t& seqno, const HostStrings& to_revoke,
                                    bool acknowledge_access_loss) = 0;
  virtual void GetDevicesToReviewForBackupKey(const Kvq::CStringT& request,
                                              const Kvq::CStringT& backup_key) = 0;
  virtual void RevokeDevice(const Kvq::CStringT& request, const HostStrings& devices,
                            const uint64_t& seqno, bool acknowledge_access_loss) = 0;

  virtual void OnWPNSConnect() = 0;
  virtual void OnWPNSDisconnect() = 0;
  virtual void OnWPNSPushData(const Kvq::CStringT& data) = 0;

  // The bridges are made on first use and belong to the module. Null before InitService; the
  // escrow bridge also until sign-in has completed.
  virtual IWxHvWmailCrypto* GetWmailCrypto() = 0;
  virtual void ReleaseWmailCrypto() = 0;
  virtual IWxHvVoicemailCrypto* GetVoicemailCrypto() = 0;
  virtual IWxHvEscrowService* GetEscrowService() = 0;

  // Called once, with the outcome of the next sign-in, before the sinks hear of it.
  virtual void SetInitUserPersistentAuthCallback(const std::function<void(bool)>& callback) = 0;

  // False also when the store cannot be read. Needs no InitService.
  virtual bool UserHasDeviceKey(const std::string& user_id, const std::string& keyserver_address,
                                orvane::ISecretStore* store) = 0;
};

}  // namespace WxJqHvCryptoNS

#pragma GCC diagnostic pop
