#pragma once

#include <any>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "orvane/module/service.h"
#include "orvane/module/web_service.h"
#include "testing/host/recorder.h"
#include "testing/host/web_link.h"
#include "testing/keyserver/key_server.h"
#include "testing/module/loaded_module.h"
#include "testing/module/phone_system.h"

namespace orvane::test {

// The answer of a sink operation that has no result record of its own.
template <typename T>
struct HostAnswer {
  bool ok = false;
  WxJqHvCryptoNS::WxHvErrorInfo error;
  T value{};
};

// A host application that has loaded the module, for one user on one device. For the main thread.
// Set a HostPlatform in the module first.
class ModuleHost : public WxJqHvCryptoNS::IWxHvServiceSink,
                   public TVX_webservice::IWebServiceProvider,
                   public TVX_webservice::ITVXWebService {
 public:
  ModuleHost(KeyServer& server, const UserID& uid, const std::string& device_name);
  ~ModuleHost() override { Stop(); }

  // InitModule and InitService; TermModule. The secrets last from one run to the next.
  void Start();
  void Stop();

  // These throw if a step fails. Enroll also makes the device part of the user's sigchain.
  void SignIn();
  void Enroll();

  // Pumps the module, the phone system and the test's own queue.
  void Await(const std::function<bool()>& done, const std::string& what = "a condition");

  template <typename T>
  T Take(const Kvq::CStringT& request) {
    std::optional<T> answer;
    Await([&] { return (answer = answers.TryTake<T>(request.bytes())).has_value(); },
          "an answer to " + request.bytes());
    return *std::move(answer);
  }

  // Calls `operation` of `target` under a new request id, and awaits the answer of type T.
  template <typename T, typename Target, typename Operation, typename... Arguments>
  T Ask(Target* target, Operation operation, const Arguments&... arguments) {
    const Kvq::CStringT request = answers.NewRequestId();
    std::invoke(operation, target, request, arguments...);
    return Take<T>(request);
  }

  bool has_web_sinks() const { return !web_sinks_.empty(); }

  Kvq::IKvqMessageQueueClient* module = nullptr;
  WxJqHvCryptoNS::IWxHvService* service = nullptr;
  WxJqHvCryptoNS::WxHvEscrowUserInfo user;
  std::string email;
  std::map<std::string, Bytes> secrets;
  PhoneSystem phone_system;
  WebLink web;
  // By request id. Notices go under the name of their sink operation.
  Answers answers;
  // Called with that id after each is put, for a host that calls back in from inside its sink.
  std::function<void(const std::string&)> on_answer;

 private:
  using Text = Kvq::CStringT;
  using Error = WxJqHvCryptoNS::WxHvErrorInfo;
  using StatusResult = WxJqHvCryptoNS::WxHvStatusResult;

  TVX_webservice::ITVXWebService* GetWebService() override { return this; }
  WxJqHvCryptoNS::WxHvEscrowUserInfo GetCurrentUser() override { return user; }
  std::optional<Text> GetAccountEmail() override { return email; }
  std::optional<int64_t> GetSetting(int32_t group, int32_t entry) override {
    return group == 4 && entry == 5;
  }

  void Send(const std::string& request) override { web.WebServiceRequest(request); }
  void RegisterSink(TVX_webservice::ITVXWebServiceSink* sink) override { web_sinks_.insert(sink); }
  void UnregisterSink(TVX_webservice::ITVXWebServiceSink* sink) override { web_sinks_.erase(sink); }
  TVX_webservice::IPBXWebService* GetPBXWebService() override { return &phone_system; }
  void CancelRequest(const Text&) override {}

  void SetSecret(const Text& key, const uint8_t* value, uint64_t size) override;
  int32_t GetSecret(const Text& key, const uint8_t** value, uint64_t* size) override;
  void DeleteSecret(const Text& key) override { secrets.erase(key.bytes()); }

  void OnInitUserPersistentAuthEx(const Text&, const Text&, const Text&, const Text&, bool ok,
                                  const Text& message) override {
    put(__func__, HostAnswer<Text>{ok, {}, message});
  }
  void OnDeviceIsProvisioned(const Text& id, bool ok, bool provisioned,
                             const Error& error) override {
    put(id.bytes(), HostAnswer<bool>{ok, error, provisioned});
  }
  void OnGetProvisioningIdentityChanges(const Text& id, bool ok,
                                        const WxJqHvCryptoNS::WxHvIdentityChanges&,
                                        const Error& error) override {
    putStatus(id, ok, error);
  }
  void OnProvisioningReviewIdentityChanges(const Text& id, bool ok, const Error& error) override {
    putStatus(id, ok, error);
  }
  void OnGetIdentityChanges(const Text& id, bool ok, const WxJqHvCryptoNS::WxHvIdentityChanges&,
                            const Error& error) override {
    putStatus(id, ok, error);
  }
  void OnReviewIdentityChanges(const Text& id, bool ok, const Error& error) override {
    putStatus(id, ok, error);
  }
  void OnApproveFromBackupKey(const Text& id, bool ok, const Error& error) override {
    putStatus(id, ok, error);
  }
  void OnEnsureDeviceIsProvisioned(
      const Text& id, const WxJqHvCryptoNS::WxHvEnsureDeviceIsProvisionedResult& result) override {
    put(id.bytes(), result);
  }
  void OnGetIdentityAndDevices(
      const Text& id, const WxJqHvCryptoNS::WxHvIdentityAndDevicesResult& result) override {
    put(id.bytes(), result);
  }
  void OnGetDevicesToReviewForBackupKey(
      const Text& id, const WxJqHvCryptoNS::WxHvDevicesToReviewResult& result) override {
    put(id.bytes(), result);
  }
  void OnGenerateBackupKeyEx(const Text& id,
                             const WxJqHvCryptoNS::WxHvBackupKeyExResult& result) override {
    put(id.bytes(), result);
  }
  void OnProvisionFirstDevice(const Text& id, const StatusResult& result) override {
    put(id.bytes(), result);
  }
  void OnReviewIdentityAndDevices(const Text& id, const StatusResult& result) override {
    put(id.bytes(), result);
  }
  void OnRevokeDevice(const Text& id, const StatusResult& result) override {
    put(id.bytes(), result);
  }
  void OnLogoutAndDeprovision(const Text& user_id) override { put(__func__, user_id); }

  void putStatus(const Text& id, bool ok, const Error& error) {
    put(id.bytes(), StatusResult{{error, ok}});
  }
  template <typename T>
  void put(const std::string& id, const T& answer) {
    answers.Put(id, answer);
    if (on_answer) on_answer(id);
  }

  std::set<TVX_webservice::ITVXWebServiceSink*> web_sinks_;
};

}  // namespace orvane::test
