/*
 * Drives a real service through its host's interface and makes its asynchronous calls look
 * synchronous. A request goes through ask, which supplies an id and returns the answer that
 * ServiceApp files under it; sign-in and approval are awaited through recorders instead. The whole
 * procedures are built from these single requests, with Require turning an error into an
 * exception. Start and Quit replace the service and its host together, while the machine, the user
 * and the token live on in the client.
 */
#include "testing/service/service_client.h"

#include <utility>

#include "core/str_cat.h"
#include "service/service.h"
#include "session/push_topics.h"

namespace orvane::test {
namespace {

using Id = const std::string&;

// Approves what was shown and revokes nothing, as to_revoke stays empty. The seqno is carried over
// from what was shown, so a caller must fetch first. Consent to escrow is given only where it is
// pending.
ReviewedIdentity AcceptAll(const IdentityAndDevices& shown) {
  ReviewedIdentity reviewed;
  reviewed.seqno = shown.seqno;
  reviewed.escrow_consent = shown.pending_escrow_consent;
  reviewed.escrow_admin = shown.escrow_admin;
  return reviewed;
}

}  // namespace

// For topic "t" alone the result is {"category": 65536, "id": "push", "name": "t"}; an event
// "AA==" adds the encoding and event fields before the closing brace. Neither argument is escaped,
// so both must be free of quotes and backslashes.
std::string PushNotice(std::string_view topic, std::string_view event) {
  const std::string payload =
      event.empty() ? "" : StrCat(R"(, "encoding": "protobuf", "event": ")", event, "\"");
  return StrCat(R"({"category": 65536, "id": "push", "name": ")", topic, "\"", payload, "}");
}

// The token is issued for the member uid, since `user` has been moved from by then; this relies on
// uid being declared before token.
ServiceClient::ServiceClient(KeyServer& server, UserID user, const ServiceClientOptions& device)
    : server(server),
      machine(device.name),
      uid(std::move(user)),
      token(server.IssueToken(uid)),
      clock_(device.clock),
      delivery_(device.delivery) {
  options.email = server.User(uid).email;
  options.device_name = device.name;
  options.device_type = device.type;
  options.enable_pqc = device.pq;
  Start();
}

void ServiceClient::Enroll() {
  requireSignIn();
  const EnsureDeviceIsProvisionedResult ensured = Require(EnsureDeviceIsProvisioned());
  // Only a user without a trusted identity needs a first device. With any other result the call
  // above has done all there is to do here, and the device may still await approval.
  if (ensured.result == EnsureDeviceIsProvisionedResult::Result::NO_TRUSTED_IDENTITY) {
    Require(ProvisionFirstDevice(AcceptAll(ensured.identity_and_devices)));
  }
}

void ServiceClient::Review(const DeviceIDs& to_revoke) {
  ReviewedIdentity reviewed = AcceptAll(Require(GetIdentityAndDevices()));
  reviewed.to_revoke = to_revoke;
  Require(ReviewIdentityAndDevices(reviewed));
}

void ServiceClient::Approve(ServiceClient& other) {
  Review();
  // The answer itself is not used, only checked for an error; the approval is awaited as a notice
  // on the other client's host.
  Require(other.GetIdentityAndDevices());
  other.app().approvals.Next();
}

void ServiceClient::Restart() {
  Quit();
  Start();
  requireSignIn();
}

void ServiceClient::Start() {
  // The host comes first, because Init hands the service a bare pointer to it, and the web link is
  // connected before Init.
  app_ = std::make_unique<ServiceApp>(machine, &server, delivery_);
  service_ = CreateOvServiceShared();
  app_->web.Connect(*service_);
  Init();
}

void ServiceClient::Init() {
  service_->Init(app_.get(), &machine.secrets, &machine.dedicated_secrets);
  // Set again after each Init, and so also on the new service that Restart makes.
  if (clock_ != nullptr) static_cast<Service&>(*service_).SetClock(clock_);
}

void ServiceClient::Quit() {
  // Makes a second call harmless, such as the destructor's after a test has quit by itself.
  if (!service_) return;
  // Uninit runs while the host still exists, and the service is released before the host that it
  // points to.
  service_->Uninit();
  app_->web.Disconnect();
  service_.reset();
  app_.reset();
}

SignInResult ServiceClient::SignIn() {
  // Reads the public members at each call, so a test can change the token or options and sign in
  // again.
  service_->InitUserPersistentAuth(uid, machine.hardware_id, token, server.Address(), options);
  return app_->sign_ins.Next();
}

void ServiceClient::requireSignIn() {
  const SignInResult result = SignIn();
  if (!result.ok) orvane_throw_error("sign-in failed: " + result.message);
}

void ServiceClient::PushSelfUpdate() {
  service_->OnWPNSPushData(PushNotice(push_topics::kSelfUpdate));
}

ErrorOrResult<bool> ServiceClient::DeviceIsProvisioned() {
  return ask<bool>([&](Id id) { service_->DeviceIsProvisioned(id); });
}

ErrorOrResult<EnsureDeviceIsProvisionedResult> ServiceClient::EnsureDeviceIsProvisioned() {
  return ask<EnsureDeviceIsProvisionedResult>(
      [&](Id id) { service_->EnsureDeviceIsProvisioned(id); });
}

ErrorOrResult<ProvisionFirstDeviceResult> ServiceClient::ProvisionFirstDevice(
    const ReviewedIdentity& reviewed) {
  return ask<ProvisionFirstDeviceResult>(
      [&](Id id) { service_->ProvisionFirstDevice(id, reviewed); });
}

ErrorOrResult<IdentityAndDevices> ServiceClient::GetIdentityAndDevices() {
  return ask<IdentityAndDevices>([&](Id id) { service_->GetIdentityAndDevices(id); });
}

ErrorOrResult<ReviewIdentityAndDevicesResult> ServiceClient::ReviewIdentityAndDevices(
    const ReviewedIdentity& reviewed) {
  return ask<ReviewIdentityAndDevicesResult>(
      [&](Id id) { service_->ReviewIdentityAndDevices(id, reviewed); });
}

Status ServiceClient::RevokeDevice(const DeviceIDs& devices) {
  return ask([&](Id id) { service_->RevokeDevice(id, devices); });
}

Status ServiceClient::RevokeDevice(const DeviceIDs& devices, const AccessLossWarning& warning) {
  // Passes the seqno of the warning that the host recorded, so the caller must have taken that
  // warning first.
  return ask([&](Id id) { service_->RevokeDevice(id, devices, warning.seqno, true); });
}

Status ServiceClient::RenameDevice(const std::string& name) {
  return ask([&](Id id) { service_->RenameDevice(id, name); });
}

Status ServiceClient::RotatePUK() {
  return ask([&](Id id) { service_->RotatePUK(id); });
}

Status ServiceClient::RotateDeviceKey() {
  return ask([&](Id id) { service_->RotateDeviceKey(id); });
}

Status ServiceClient::SetLockdownMode(bool enabled) {
  return ask([&](Id id) { service_->SetLockdownMode(id, enabled); });
}

ErrorOrResult<GenerateBackupKeyResult> ServiceClient::GenerateBackupKey() {
  // The answer comes back through OnGenerateBackupKeyEx, whose name differs from the request's.
  return ask<GenerateBackupKeyResult>([&](Id id) { service_->GenerateBackupKey(id); });
}

ErrorOrResult<DevicesToReviewForBackupKey> ServiceClient::GetDevicesToReviewForBackupKey(
    const std::string& backup_key) {
  return ask<DevicesToReviewForBackupKey>(
      [&](Id id) { service_->GetDevicesToReviewForBackupKey(id, backup_key); });
}

Status ServiceClient::ApproveFromBackupKey(const std::string& backup_key, uint64_t seqno) {
  return ask([&](Id id) { service_->ApproveFromBackupKey(id, backup_key, seqno); });
}

}  // namespace orvane::test
