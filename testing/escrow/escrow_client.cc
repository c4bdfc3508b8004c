/*
 * Drives an escrow service through both phases of its commands, as blocking calls. A request goes
 * out under a new id through `ask`, which pumps until EscrowApp holds an answer of the expected
 * type. The constructor connects the app, Start runs Init and SignIn, and after Release `service_`
 * is null, so no request may follow.
 */
#include "testing/escrow/escrow_client.h"

#include "core/json.h"
#include "escrow/escrow_service.h"

namespace orvane::test {

EscrowClient::EscrowClient(ServiceClient& device)
    : app(device.machine, &device.server),
      device_(device),
      service_(device.service().CreateEscrowServiceShared()) {
  options.escrow_service_account_id = device.server.User(device.uid).account_id;
  options.escrow_service_email = "escrow@example.com";
  app.Connect(*service_);
  app.web.Connect(*service_);
}

EscrowClient::~EscrowClient() { Release(); }

// The early return makes a second call do nothing, such as the destructor's after a test's own.
// Uninit runs while the app's web side is still connected.
void EscrowClient::Release() {
  if (!service_) return;
  service_->Uninit();
  app.web.Disconnect();
  service_.reset();
}

void EscrowClient::Start() {
  Require(Init());
  const SignInResult result = SignIn();
  if (!result.ok) orvane_throw_error("escrow sign-in failed: " + result.message);
}

// Each prompt carries the request that confirms it, so the answers form a chain: first prompt,
// backup key, review, and a last answer that only has to be no error. Dereferencing an answer
// throws on an error, which ends the chain at the step that failed.
std::string EscrowClient::SetUp() {
  const CommandAnswer key_shown = Confirm(*EnsureDeviceIsProvisioned());
  const CommandAnswer review = Confirm(*key_shown);
  Require(Confirm(*review).prompt);
  return key_shown->generated_backup_key.backup_key;
}

ErrorOrResult<ReadMail> EscrowClient::Read(const Mail& mail) {
  // Errors come at two levels: the batch as a whole may fail, or the one session in it.
  const auto batch = OpenMail(mail.mailbox, {mail});
  if (batch.IsError()) return batch.GetError();
  const auto& session = batch.GetResult().at(0);
  if (session.IsError()) return session.GetError();
  return ReadAndClose(*service_, session.GetResult(), mail);
}

Status EscrowClient::Init() {
  const Status outcome = service_->Init(&app, &device_.machine.secrets, nullptr);
  // Without a clock of the device's, the service keeps its own. The cast is unchecked, so
  // `service_` must really be an EscrowService.
  if (IClock* const clock = device_.clock()) static_cast<EscrowService&>(*service_).SetClock(clock);
  return outcome;
}

SignInResult EscrowClient::SignIn() {
  service_->InitUserPersistentAuth(options);
  return app.sign_ins.Next();
}

ErrorOrResult<bool> EscrowClient::DeviceIsProvisionedAndApproved() {
  return ask<ErrorOrResult<bool>>(&IEscrowService::DeviceIsProvisionedAndApproved);
}

CommandAnswer EscrowClient::EnsureDeviceIsProvisioned() {
  return ask<CommandAnswer>(&IEscrowService::EnsureDeviceIsProvisioned);
}

CommandAnswer EscrowClient::GenerateBackupKey() {
  return ask<CommandAnswer>(&IEscrowService::GenerateBackupKey);
}

CommandAnswer EscrowClient::Input(const std::map<std::string, std::string>& members) {
  return InputText(json::to_string(json::makeObject({members.begin(), members.end()})));
}

CommandAnswer EscrowClient::InputText(const std::string& json) {
  return ask<CommandAnswer>(&IEscrowService::WebInput, json);
}

ErrorOrResult<EscrowApp::MailSessions> EscrowClient::OpenMail(const std::string& owner,
                                                              const std::vector<Mail>& mails) {
  std::vector<wmail::OpenDecryptionSessionRequest> requests;
  requests.reserve(mails.size());
  for (const Mail& mail : mails) requests.push_back(mail.ToRequest());
  return ask<ErrorOrResult<EscrowApp::MailSessions>>(
      &IEscrowService::OpenEmailDecrypterSessionBatch, owner, requests, wmail::DecryptOptions());
}

ErrorOrResult<EscrowApp::VoicemailSessions> EscrowClient::OpenVoicemail(
    const UserID& owner, const std::map<std::string, Recording>& recordings) {
  std::vector<voicemail::OpenDecryptionSessionRequest> requests;
  // The map is sorted by session id, so recordings given as "b" and "a" are requested as "a", "b".
  // Their ciphertexts are stored before the request goes out, so that `app` has them once a
  // session opens.
  for (const auto& [session_id, recording] : recordings) {
    app.Store(session_id, recording.ciphertext);
    requests.push_back({session_id, recording.manifest});
  }
  return ask<ErrorOrResult<EscrowApp::VoicemailSessions>>(
      &IEscrowService::OpenVoicemailDecryptionSessionBatch, owner, requests);
}

ErrorOrResult<voicemail::CanDecryptResponse> EscrowClient::CanDecrypt(
    const UserID& owner, const std::vector<std::string>& manifests) {
  return ask<ErrorOrResult<voicemail::CanDecryptResponse>>(
      &IEscrowService::VoicemailCanDecrypt, owner, voicemail::CanDecryptRequest{manifests});
}

}  // namespace orvane::test
