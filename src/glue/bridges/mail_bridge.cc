#include "glue/bridges/mail_bridge.h"

#include <utility>

#include "glue/conversions.h"
#include "mail/service/wmail.h"

namespace WxJqHvCryptoNS {

using namespace orvane;
using wmail::IWmail;

namespace {

wmail::ManifestEntry EntryFromHost(const WxHvManifestEntry& entry) {
  return {entry.key, entry.ciphertext_hash};
}

wmail::OpenDecryptionSessionRequest RequestFromHost(
    const WxHvOpenDecryptionSessionRequest& request) {
  return {request.manifest.bytes(), FromHostString(request.sender_address),
          FromHostString(request.recipient_address), FromHostString(request.bcc_header)};
}

wmail::DecryptOptions DecryptOptionsFromHost(int32_t mailbox) {
  return {static_cast<wmail::MailboxType>(mailbox)};
}

// For the operations that answer at once: the host's out-argument tells the outcome, and is empty
// on success whatever an earlier call left in it.
template <typename T>
bool Succeeded(const ErrorOrResult<T>& result, WxHvErrorInfo& error) {
  error = HostErrorOf(result);
  return !result.IsError();
}

bool TakeText(ErrorOrResult<std::string> result, Kvq::CStringT& text, WxHvErrorInfo& error) {
  if (!Succeeded(result, error)) return false;
  text = std::move(result).GetResult();
  return true;
}

}  // namespace

WxHvWmailCrypto::WxHvWmailCrypto(std::shared_ptr<IWmail> mail)
    : mail_(std::move(mail)), service_(dynamic_cast<wmail::Wmail*>(mail_.get())) {}

WxHvWmailCrypto::~WxHvWmailCrypto() {
  sink_ = nullptr;
  if (mail_) mail_->Uninit();
}

void WxHvWmailCrypto::Init(const Kvq::CStringT& user_id, const Kvq::CStringT& hardware_id,
                           const Kvq::CStringT& access_token,
                           const Kvq::CStringT& keyserver_address, const Kvq::CStringT& email,
                           IWxHvWmailCryptoSink* sink) {
  if (!mail_) return;
  sink_ = sink;
  user_email_ = FromHostString(email);
  if (service_ != nullptr) {
    // Refused while the service has not signed in: the sign-in that would follow gets no answer.
    const Status initialised = service_->InitV2(this);
    if (initialised.IsError()) {
      tell(&IWxHvWmailCryptoSink::OnInitUserPersistentAuthEx, false,
           initialised.GetError().get_error_msg());
      return;
    }
  } else {
    mail_->Init(this, this);
  }
  issue(&IWmail::InitUserPersistentAuth, UserID(FromHostString(user_id)),
        FromHostString(hardware_id), FromHostString(access_token),
        FromHostString(keyserver_address), InitUserPersistentAuthOptions{.email = user_email_});
}

bool WxHvWmailCrypto::takesRequests() const { return service_ == nullptr || service_->isInited(); }

bool WxHvWmailCrypto::IncomingIPCMessage(const char* data, uint64_t size) {
  return issue(&IWmail::IncomingIPCMessage, std::string(data, size));
}

void WxHvWmailCrypto::WebServiceResponse(const std::string& response) {
  issue(&IWmail::WebServiceResponse, response);
}

bool WxHvWmailCrypto::EncryptLabel(const Kvq::CStringT& request, const Kvq::CStringT& owner,
                                   const Kvq::CStringT& label) {
  return !owner.empty() && issue(&IWmail::EncryptLabel, FromHostString(request),
                                 FromHostString(owner), FromHostString(label));
}

bool WxHvWmailCrypto::DecryptLabel(const Kvq::CStringT& request, const Kvq::CStringT& owner,
                                   const Kvq::CStringT& ciphertext) {
  return !owner.empty() && issue(&IWmail::DecryptLabel, FromHostString(request),
                                 FromHostString(owner), ciphertext.bytes());
}

bool WxHvWmailCrypto::DecryptLabelBatch(const Kvq::CStringT& request, const Kvq::CStringT& owner,
                                        const HostStrings& ciphertexts) {
  return !owner.empty() &&
         issue(&IWmail::DecryptLabelBatch, FromHostString(request), FromHostString(owner),
               ConvertEach(ciphertexts, &Kvq::CStringT::bytes));
}

bool WxHvWmailCrypto::EncryptSubject(const Kvq::CStringT& request, const Kvq::CStringT& subject) {
  return issue(&IWmail::EncryptSubject, FromHostString(request), user_email_,
               FromHostString(subject));
}

bool WxHvWmailCrypto::DecryptSubject(const Kvq::CStringT& request,
                                     const Kvq::CStringT& ciphertext) {
  return issue(&IWmail::DecryptSubject, FromHostString(request), user_email_, ciphertext.bytes());
}

bool WxHvWmailCrypto::EncryptUserSetting(const Kvq::CStringT& request, const Kvq::CStringT& owner,
                                         int32_t type, const Kvq::CStringT& setting) {
  return !owner.empty() && !setting.empty() &&
         issue(&IWmail::EncryptUserSetting, FromHostString(request), FromHostString(owner),
               static_cast<wmail::UserSettingType>(type), FromHostString(setting));
}

bool WxHvWmailCrypto::DecryptUserSetting(const Kvq::CStringT& request, const Kvq::CStringT& owner,
                                         int32_t type, const Kvq::CStringT& ciphertext) {
  return !owner.empty() && !ciphertext.empty() &&
         issue(&IWmail::DecryptUserSetting, FromHostString(request), FromHostString(owner),
               static_cast<wmail::UserSettingType>(type), ciphertext.bytes());
}

bool WxHvWmailCrypto::HasIdentityByEmail(const Kvq::CStringT& request,
                                         const Kvq::CStringT& address) {
  return issue(&IWmail::HasIdentityByEmail, FromHostString(request), FromHostString(address));
}

bool WxHvWmailCrypto::HasIdentityByEmailBatch(const Kvq::CStringT& request,
                                              const HostStrings& addresses) {
  return issue(&IWmail::HasIdentityByEmailBatch, FromHostString(request),
               ConvertEach(addresses, FromHostString));
}

bool WxHvWmailCrypto::EncryptPiece(const Kvq::CStringT& plaintext, WxHvManifestEntry& entry,
                                   Kvq::CStringT& ciphertext, WxHvErrorInfo& error) {
  if (!mail_) return false;
  auto result = mail_->EncryptPiece(plaintext.bytes());
  if (!Succeeded(result, error)) return false;
  auto& [made, encrypted] = result.GetResult();
  entry = {std::move(made.key), made.ciphertext_hash};
  ciphertext = std::move(encrypted);
  return true;
}

bool WxHvWmailCrypto::DecryptPiece(const Kvq::CStringT& ciphertext, const WxHvManifestEntry& entry,
                                   Kvq::CStringT& plaintext, WxHvErrorInfo& error) {
  return mail_ &&
         TakeText(mail_->DecryptPiece(EntryFromHost(entry), ciphertext.bytes()), plaintext, error);
}

bool WxHvWmailCrypto::CreateManifestV2(const Kvq::CStringT& request, const Kvq::CStringT& sender,
                                       const HostStrings& visible_recipients,
                                       const HostStrings& blind_recipients,
                                       const std::vector<WxHvManifestEntry>& entries,
                                       const Kvq::CStringT& bcc_header,
                                       const WxHvKeyResolutionOptions& options) {
  const wmail::KeyResolutionOptions resolution{
      .method = static_cast<wmail::KeyResolutionMethod>(options.method),
      .force_latest = options.force_latest,
      .password_expiration_seconds = static_cast<uint64_t>(options.password_expiration_seconds)};
  return issue(&IWmail::CreateManifestV2, FromHostString(request), FromHostString(sender),
               ConvertEach(visible_recipients, FromHostString),
               ConvertEach(blind_recipients, FromHostString), ConvertEach(entries, EntryFromHost),
               FromHostString(bcc_header), resolution);
}

bool WxHvWmailCrypto::ParseManifest(const Kvq::CStringT& manifest,
                                    uint64_t& password_expiration_seconds) {
  if (!mail_) return false;
  const auto parsed = mail_->ParseManifest(manifest.bytes());
  if (parsed.IsError()) return false;
  password_expiration_seconds = parsed.GetResult().password_expiration_seconds;
  return true;
}

void WxHvWmailCrypto::OpenDecrypterSessionV2(const Kvq::CStringT& request,
                                             const Kvq::CStringT& manifest,
                                             const Kvq::CStringT& sender_address,
                                             const Kvq::CStringT& recipient_address,
                                             const Kvq::CStringT& bcc_header, int32_t mailbox) {
  issue(&IWmail::OpenDecrypterSessionV2, FromHostString(request), manifest.bytes(),
        FromHostString(sender_address), FromHostString(recipient_address),
        FromHostString(bcc_header), DecryptOptionsFromHost(mailbox));
}

void WxHvWmailCrypto::OpenDecrypterSessionBatch(
    const Kvq::CStringT& request, const std::vector<WxHvOpenDecryptionSessionRequest>& requests,
    int32_t mailbox) {
  issue(&IWmail::OpenDecrypterSessionBatch, FromHostString(request),
        ConvertEach(requests, RequestFromHost), DecryptOptionsFromHost(mailbox));
}

void WxHvWmailCrypto::CloseDecrypterSession(uint64_t session_id) {
  issue(&IWmail::CloseDecrypterSession, session_id);
}

bool WxHvWmailCrypto::DecryptAndVerifyByHash(uint64_t session_id,
                                             const std::array<uint8_t, 32>& hash,
                                             const Kvq::CStringT& ciphertext,
                                             Kvq::CStringT& plaintext, WxHvErrorInfo& error) {
  return mail_ && TakeText(mail_->DecryptAndVerifyByHash(session_id, hash, ciphertext.bytes()),
                           plaintext, error);
}

bool WxHvWmailCrypto::DecryptAndVerifyByIndex(uint64_t session_id, int32_t index,
                                              const Kvq::CStringT& ciphertext,
                                              Kvq::CStringT& plaintext, WxHvErrorInfo& error) {
  return mail_ && TakeText(mail_->DecryptAndVerifyByIndex(session_id, index, ciphertext.bytes()),
                           plaintext, error);
}

bool WxHvWmailCrypto::VerificationStatus(uint64_t session_id, WxHvVerificationStatus& status,
                                         WxHvErrorInfo& error) {
  if (!mail_) return false;
  status.encryption_level = 0;
  const auto result = mail_->VerificationStatus(session_id);
  if (!Succeeded(result, error)) return false;
  const wmail::EmailVerification& verification = result.GetResult();
  status = {.encryption_level = static_cast<int32_t>(verification.e2ee_status),
            .revocation_state = static_cast<int32_t>(verification.code),
            .verdict = static_cast<int32_t>(verification.status),
            .message = verification.msg};
  return true;
}

bool WxHvWmailCrypto::UserKeys(const Kvq::CStringT& request) {
  return !request.empty() && issue(&IWmail::UserKeys, FromHostString(request));
}

bool WxHvWmailCrypto::VerifyFingerprint(const Kvq::CStringT& request, const Kvq::CStringT& address,
                                        const Kvq::CStringT& fingerprint) {
  return !request.empty() && !address.empty() &&
         issue(&IWmail::VerifyFingerprint, FromHostString(request), address.bytes(),
               fingerprint.bytes());
}

void WxHvWmailCrypto::NotifyDelegateUpdate(const std::string& address) {
  issue(&IWmail::NotifyDelegateUpdate, address);
}

bool WxHvWmailCrypto::GrantDelegateHistoricalAccess(const Kvq::CStringT& request,
                                                    const Kvq::CStringT& delegator,
                                                    const Kvq::CStringT& delegate) {
  return !request.empty() && !delegator.empty() && !delegate.empty() &&
         issue(&IWmail::GrantDelegateHistoricalAccess, FromHostString(request), delegator.bytes(),
               delegate.bytes());
}

}  // namespace WxJqHvCryptoNS
