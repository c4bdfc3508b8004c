// The escrow application on an account administrator's device: a real IEscrowService, driven as a
// host drives it. Each call pumps the main thread until its answer is there.
//
//   server.AddUser({.uid = UserID("it"), .email = "it@example.com", .account_id = "acme",
//                   .is_account_admin = true});
//   ServiceClient desk(server, UserID("it"));
//   desk.Enroll();
//   EscrowClient admin(desk);
//   admin.Start();
//   admin.SetUp();
//   bobs_laptop.Enroll();  // Or Review(): either consents.
//   const CommandAnswer shown = admin.Input({{"escrow_action", "account-recovery"}, {"uid",
//   "bob"}}); admin.Confirm(*shown);

#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/escrow/escrow_app.h"
#include "testing/mail/mail_client.h"
#include "testing/service/service_client.h"
#include "testing/voicemail/recording.h"

namespace orvane::test {

class EscrowClient {
 public:
  // Takes an escrow service from the device's current run, without calling Init.
  explicit EscrowClient(ServiceClient& device);
  EscrowClient(const EscrowClient&) = delete;
  EscrowClient& operator=(const EscrowClient&) = delete;
  ~EscrowClient();

  IEscrowService& service() const { return *service_; }
  // Calls Uninit and lets go of the service, as a host that is done with it; the Service may
  // still hold it until its own next Init.
  void Release();

  // Whole procedures. They throw if a step fails.

  // Calls Init and signs in. The device must have signed in.
  void Start();
  // Confirms every prompt of an account's first set-up, and returns the backup key.
  std::string SetUp();
  // Opens a session, decrypts every piece and closes it.
  ErrorOrResult<ReadMail> Read(const Mail& mail);

  // Single requests.

  Status Init();
  SignInResult SignIn();
  ErrorOrResult<bool> DeviceIsProvisionedAndApproved();
  CommandAnswer EnsureDeviceIsProvisioned();
  CommandAnswer GenerateBackupKey();
  // The first phase, from the members of the JSON object or from its text.
  CommandAnswer Input(const std::map<std::string, std::string>& members);
  CommandAnswer InputText(const std::string& json);
  // The second phase. The answer to a discovery is a Discovery.
  template <typename Answer = CommandAnswer>
  Answer Confirm(const WebPromptText& prompt, const EscrowUIData& entered = {}) {
    return ask<Answer>(&IEscrowService::OnDisplayConsentPrompt, prompt.request, entered);
  }

  ErrorOrResult<EscrowApp::MailSessions> OpenMail(const std::string& owner,
                                                  const std::vector<Mail>& mails);
  // By session id. It also stores the ciphertexts for `app` to play.
  ErrorOrResult<EscrowApp::VoicemailSessions> OpenVoicemail(
      const UserID& owner, const std::map<std::string, Recording>& recordings);
  ErrorOrResult<voicemail::CanDecryptResponse> CanDecrypt(
      const UserID& owner, const std::vector<std::string>& manifests);

  EscrowApp app;
  // What the next SignIn passes.
  InitUserPersistentAuthOptions options;

 private:
  template <typename Answer, typename Request, typename... Args>
  Answer ask(Request request, const Args&... args) {
    const std::string request_id = app.answers.NewRequestId();
    (service().*request)(request_id, args...);
    return app.answers.Take<Answer>(request_id);
  }

  ServiceClient& device_;
  std::shared_ptr<IEscrowService> service_;
};

}  // namespace orvane::test
