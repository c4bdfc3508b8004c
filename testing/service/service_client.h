// One user's application on one computer: a real IService, driven as a host drives it, against the
// test key server. Each call pumps the main thread until its answer is there.
//
//   KeyServer server;
//   server.AddUser({.uid = UserID("alice"), .email = "alice@example.com"});
//   ServiceClient laptop(server, UserID("alice"), {.name = "laptop"});
//   ServiceClient phone(server, UserID("alice"), {.name = "phone"});
//   laptop.Enroll();
//   phone.Enroll();
//   laptop.Approve(phone);
//   auto mail = laptop.service().CreateWmailShared();

#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "orvane/service.h"
#include "testing/keyserver/key_server.h"
#include "testing/service/service_app.h"

namespace orvane::test {

struct ServiceClientOptions {
  std::string name = "laptop";  // Of the device and of the machine.
  DeviceType type = DeviceType::DESKTOP;
  bool pq = true;
  IClock* clock = nullptr;  // Borrowed; null for the system's. Give the server the same.
  WebLink::Delivery delivery = WebLink::Delivery::kMainThread;  // Of the key server's answers.
};

// The text of a push notice. `event` is its payload, if any.
std::string PushNotice(std::string_view topic, std::string_view event = {});

// The result; an error is thrown as a std::runtime_error with its text.
template <typename T, typename E>
T Require(ErrorOrResult<T, E> outcome) {
  if (outcome.IsError()) orvane_throw_error(outcome.GetError().printf());
  return std::move(outcome).GetResult();
}

class ServiceClient {
 public:
  using DeviceIDs = std::vector<OVDeviceID>;

  // Starts the application on a new machine, without signing in. The server knows `uid` and
  // outlives the client.
  ServiceClient(KeyServer& server, UserID uid, const ServiceClientOptions& options = {});
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;
  ~ServiceClient() { Quit(); }

  // Both are new after each start.
  IService& service() const { return *service_; }
  ServiceApp& app() const { return *app_; }
  // Null for the system's.
  IClock* clock() const { return clock_; }
  OVDeviceID device_id() const { return service_->GetOVDeviceID(); }

  // Whole procedures. They throw if a step fails.

  // Signs in and puts the device on the user's chain. A first device starts the chain, and consents
  // to the account's escrow administrator if there is one.
  void Enroll();
  // Looks at the user's devices, revokes `to_revoke`, approves the rest and consents to escrow.
  void Review(const DeviceIDs& to_revoke = {});
  // Reviews here, and waits until `other` has been told of its approval.
  void Approve(ServiceClient& other);
  // Quits, starts and signs in again.
  void Restart();

  // The steps of the application's life.

  // Makes a service and its host, and calls Init.
  void Start();
  // Calls Init on the service that is there.
  void Init();
  // Calls Uninit and destroys both. The machine keeps its stores and its data folder.
  void Quit();
  // With the public members below.
  SignInResult SignIn();
  // Passes on the push notice that the user's chain has changed. The refresh runs later.
  void PushSelfUpdate();

  // Single requests.

  ErrorOrResult<bool> DeviceIsProvisioned();
  ErrorOrResult<EnsureDeviceIsProvisionedResult> EnsureDeviceIsProvisioned();
  ErrorOrResult<ProvisionFirstDeviceResult> ProvisionFirstDevice(
      const ReviewedIdentity& reviewed = {});
  ErrorOrResult<IdentityAndDevices> GetIdentityAndDevices();
  ErrorOrResult<ReviewIdentityAndDevicesResult> ReviewIdentityAndDevices(
      const ReviewedIdentity& reviewed);
  Status RevokeDevice(const DeviceIDs& devices);
  // Acknowledges the warning.
  Status RevokeDevice(const DeviceIDs& devices, const AccessLossWarning& warning);
  Status RenameDevice(const std::string& name);
  Status RotatePUK();
  Status RotateDeviceKey();
  Status SetLockdownMode(bool enabled);
  ErrorOrResult<GenerateBackupKeyResult> GenerateBackupKey();
  ErrorOrResult<DevicesToReviewForBackupKey> GetDevicesToReviewForBackupKey(
      const std::string& backup_key);
  Status ApproveFromBackupKey(const std::string& backup_key, uint64_t seqno);

  KeyServer& server;
  Machine machine;
  // What the next SignIn passes.
  UserID uid;
  std::string token;
  InitUserPersistentAuthOptions options;

 private:
  template <typename T = std::nullptr_t, typename Call>
  ErrorOrResult<T> ask(const Call& call) {
    return app_->answers.Ask<T>(call);
  }
  void requireSignIn();

  IClock* const clock_;
  const WebLink::Delivery delivery_;
  std::unique_ptr<ServiceApp> app_;
  std::shared_ptr<IService> service_;
};

}  // namespace orvane::test
