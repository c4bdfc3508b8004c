// The mail application on one device: a real IWmail, driven as a host drives it. Each call pumps
// the main thread until its answer is there.
//
//   MailClient alice(alices_laptop), bob(bobs_laptop);  // Both devices are enrolled.
//   alice.Start();
//   bob.Start();
//   const Mail sent = Require(alice.Compose({.to = {bob.address}, .pieces = {"Hello"}}));
//   const ReadMail read = Require(bob.Read(Deliver(sent, bob.address)));

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/mail/mail.h"
#include "testing/mail/mail_app.h"
#include "testing/service/service_client.h"

namespace orvane::test {

struct Letter {
  std::string from = {};  // Empty for the user's own address.
  std::vector<std::string> to = {};
  std::vector<std::string> bcc = {};
  std::vector<std::string> pieces = {"Hello"};  // The body and the attachments.
  wmail::KeyResolutionOptions options = {};
};

struct ReadMail {
  wmail::EmailVerification verification;
  std::vector<std::string> pieces;
};

// Decrypts every piece of `mail` in its open session.
ErrorOrResult<ReadMail> ReadAndClose(wmail::IDecrypterSessionProvider& service, uint64_t session,
                                     const Mail& mail);

class MailClient {
 public:
  // Takes a mail service from the device's current run, without calling Init.
  explicit MailClient(ServiceClient& device);
  MailClient(const MailClient&) = delete;
  MailClient& operator=(const MailClient&) = delete;
  ~MailClient() { service_->Uninit(); }

  wmail::IWmail& service() const { return *service_; }

  // Calls Init and signs in; throws if that fails. The device must have signed in.
  void Start();
  void Init() { service_->Init(&app, nullptr); }
  SignInResult SignIn() { return SignIn(device_.uid, device_.machine.hardware_id); }
  SignInResult SignIn(const UserID& uid, const std::string& hardware_id);

  // Encrypts the pieces and makes the manifest. The result is the sender's own copy.
  ErrorOrResult<Mail, wmail::FingerprintChangedError> Compose(const Letter& letter);
  // Opens a session, decrypts every piece and closes it.
  ErrorOrResult<ReadMail> Read(const Mail& mail,
                               wmail::MailboxType mailbox = wmail::MailboxType::INCOMING);

  // Single requests.

  MailApp::Session Open(const Mail& mail,
                        wmail::MailboxType mailbox = wmail::MailboxType::INCOMING);
  MailApp::Sessions OpenBatch(const std::vector<Mail>& mails);
  MailApp::Identity HasIdentity(const std::string& other);
  Status VerifyFingerprint(const std::string& other, const std::string& fingerprint);
  MailApp::Text EncryptLabel(const std::string& owner, const std::string& label);
  MailApp::Metadata DecryptLabel(const std::string& owner, const std::string& ciphertext);
  MailApp::Text EncryptSetting(wmail::UserSettingType type, const std::string& setting);
  MailApp::Metadata DecryptSetting(wmail::UserSettingType type, const std::string& ciphertext);

  // Any other request, given what follows its request id:
  //   Ask<MailApp::Text>(&wmail::IWmail::EncryptSubject, owner, "Lunch")
  template <typename Answer, typename Request, typename... Args>
  Answer Ask(Request request, const Args&... args) {
    last_request_id = app.answers.NewRequestId();
    (service().*request)(last_request_id, args...);
    return app.answers.Take<Answer>(last_request_id);
  }

  const std::string address;
  MailApp app;
  std::string last_request_id;

 private:
  ServiceClient& device_;
  const std::shared_ptr<wmail::IWmail> service_;
};

}  // namespace orvane::test
