/*
 * Drives the mail service from a test as a series of blocking calls. Init must come first, because
 * it hands the service the app through which answers return. Requests then go out through Ask,
 * which matches each answer by a fresh id. Compose turns a letter into encrypted pieces and a
 * manifest, and Read reverses that through a decrypter session.
 */
#include "testing/mail/mail_client.h"

#include <gsl/util>

#include "platform/ovtls/str.h"

namespace orvane::test {

using wmail::IWmail;

// Keeps a reference to the device, which must outlive the client. The service is the last member,
// so app is built before it and destroyed after this client's hold on it ends.
MailClient::MailClient(ServiceClient& device)
    : address(device.options.email),
      app(device.machine),
      device_(device),
      service_(device.service().CreateWmailShared()) {}

void MailClient::Start() {
  Init();
  const SignInResult result = SignIn();
  if (!result.ok) orvane_throw_error("mail sign-in failed: " + result.message);
}

// Token, address and options are read from the device at each call, so a changed token counts from
// the next sign-in. The outcome is simply the next entry in app.sign_ins.
SignInResult MailClient::SignIn(const UserID& uid, const std::string& hardware_id) {
  service_->InitUserPersistentAuth(uid, hardware_id, device_.token, device_.server.Address(),
                                   device_.options);
  return app.sign_ins.Next();
}

ErrorOrResult<Mail, wmail::FingerprintChangedError> MailClient::Compose(const Letter& letter) {
  Mail mail;
  mail.from = mail.mailbox = letter.from.empty() ? address : letter.from;
  // For bcc {bob, carol} this is "bob, carol". Open later passes the same string that the manifest
  // was made with.
  mail.bcc_header = ovtls::str::join(letter.bcc, ", ");

  std::vector<wmail::ManifestEntry> entries;
  // Entry i belongs to piece i, and ReadAndClose decrypts by index, so both lists must grow
  // together. The first failed piece ends the call.
  for (const std::string& piece : letter.pieces) {
    auto encrypted = service_->EncryptPiece(piece);
    if (encrypted.IsError()) return encrypted.GetError();
    entries.push_back(std::move(encrypted.GetResult().first));
    mail.pieces.push_back(std::move(encrypted.GetResult().second));
  }

  const auto manifest =
      Ask<MailApp::Manifest>(&IWmail::CreateManifestV2, mail.from, letter.to, letter.bcc, entries,
                             mail.bcc_header, letter.options);
  if (manifest.IsError()) return manifest.GetError();
  mail.manifest = manifest.GetResult();
  return mail;
}

ErrorOrResult<ReadMail> MailClient::Read(const Mail& mail, wmail::MailboxType mailbox) {
  const MailApp::Session session = Open(mail, mailbox);
  if (session.IsError()) return session.GetError();
  return ReadAndClose(*service_, session.GetResult(), mail);
}

ErrorOrResult<ReadMail> ReadAndClose(wmail::IDecrypterSessionProvider& service, uint64_t session,
                                     const Mail& mail) {
  // Closes the session on every way out, including the early return for a failed piece and an
  // exception.
  const auto close = gsl::finally([&] { service.CloseDecrypterSession(session); });
  ReadMail read{Require(service.VerificationStatus(session)), {}};
  const int count = static_cast<int>(Require(service.Size(session)));
  for (int index = 0; index < count; ++index) {
    // The session's size sets the loop: if it is 3 and the mail has 2 pieces, at(2) throws
    // std::out_of_range.
    const auto piece = service.DecryptAndVerifyByIndex(session, index, mail.pieces.at(index));
    if (piece.IsError()) return piece.GetError();
    read.pieces.push_back(piece.GetResult());
  }
  return read;
}

MailApp::Session MailClient::Open(const Mail& mail, wmail::MailboxType mailbox) {
  return Ask<MailApp::Session>(&IWmail::OpenDecrypterSessionV2, mail.manifest, mail.from,
                               mail.mailbox, mail.bcc_header, wmail::DecryptOptions{mailbox});
}

// Only opens the sessions, all as INCOMING; closing them is left to the caller.
MailApp::Sessions MailClient::OpenBatch(const std::vector<Mail>& mails) {
  std::vector<wmail::OpenDecryptionSessionRequest> requests;
  requests.reserve(mails.size());
  for (const Mail& mail : mails) requests.push_back(mail.ToRequest());
  return Ask<MailApp::Sessions>(&IWmail::OpenDecrypterSessionBatch, requests,
                                wmail::DecryptOptions{wmail::MailboxType::INCOMING});
}

MailApp::Identity MailClient::HasIdentity(const std::string& other) {
  return Ask<MailApp::Identity>(&IWmail::HasIdentityByEmail, other);
}

Status MailClient::VerifyFingerprint(const std::string& other, const std::string& fingerprint) {
  return Ask<Status>(&IWmail::VerifyFingerprint, other, fingerprint);
}

MailApp::Text MailClient::EncryptLabel(const std::string& owner, const std::string& label) {
  return Ask<MailApp::Text>(&IWmail::EncryptLabel, owner, label);
}

MailApp::Metadata MailClient::DecryptLabel(const std::string& owner,
                                           const std::string& ciphertext) {
  return Ask<MailApp::Metadata>(&IWmail::DecryptLabel, owner, ciphertext);
}

MailApp::Text MailClient::EncryptSetting(wmail::UserSettingType type, const std::string& setting) {
  return Ask<MailApp::Text>(&IWmail::EncryptUserSetting, address, type, setting);
}

MailApp::Metadata MailClient::DecryptSetting(wmail::UserSettingType type,
                                             const std::string& ciphertext) {
  return Ask<MailApp::Metadata>(&IWmail::DecryptUserSetting, address, type, ciphertext);
}

}  // namespace orvane::test
