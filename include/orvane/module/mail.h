// The module's mail bridge: orvane/mail.h in the host's types, which also explains the operations.

#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "orvane/module/records.h"

// The default bodies use none of their parameters, whose names are documentation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace WxJqHvCryptoNS {

struct WxHvManifestEntry {
  std::vector<uint8_t> key;
  std::array<uint8_t, 32> ciphertext_hash{};
};

struct WxHvKeyResolutionOptions {
  int32_t method = 0;  // A wmail::KeyResolutionMethod.
  bool force_latest = false;
  int64_t password_expiration_seconds = 0;
};

struct WxHvOpenDecryptionSessionRequest {
  Kvq::CStringT manifest;
  Kvq::CStringT sender_address;
  Kvq::CStringT recipient_address;
  Kvq::CStringT bcc_header;
};

struct WxHvEmailIdentity {
  Kvq::CStringT email_address;
  int32_t status = 0;         // A wmail::EmailIdentityStatus.
  Kvq::CStringT fingerprint;  // Only in the answer to a batch.
  // Only in the answer for a single address.
  int32_t fingerprint_status = 0;  // A wmail::FingerprintVerificationStatus.
  int64_t fingerprint_time = 0;
  bool has_pqc_key = false;
};

// The result types of two withdrawn operations, which always fail.
struct WxHvUserKeys {
  Kvq::CStringT text;
  HostStrings keys;
  int64_t seqno = 0;
};
struct WxHvGrantDelegateHistoricalAccessResponse {};

struct WxHvVerificationStatus {
  int32_t encryption_level = 0;  // A wmail::EmailE2EEStatus.
  int32_t revocation_state = 0;  // A wmail::EmailVerificationCode.
  int32_t verdict = 0;           // A wmail::EmailVerificationStatus.
  Kvq::CStringT message;
};

// Implemented by the host. Called on the main thread, but for WebServiceRequest and OnLog.
class IWxHvWmailCryptoSink {
 public:
  virtual ~IWxHvWmailCryptoSink() = default;

  virtual void WebServiceRequest(const Kvq::CStringT& request) {}
  virtual void OnLabelDecrypted(const Kvq::CStringT& request, bool ok,
                                const Kvq::CStringT& plaintext, const WxHvErrorInfo& error) {}
  virtual void OnLabelEncrypted(const Kvq::CStringT& request, bool ok,
                                const Kvq::CStringT& ciphertext, const WxHvErrorInfo& error) {}
  virtual void OnManifestCreated(const Kvq::CStringT& request, bool ok,
                                 const Kvq::CStringT& manifest, const WxHvErrorInfo& error) {}
  virtual void OnCreateManifestV2(const Kvq::CStringT& request, bool ok,
                                  const Kvq::CStringT& manifest, const WxHvErrorInfo& error,
                                  const std::vector<WxHvFingerprintChange>& changes) {}
  virtual void OnInitUserPersistentAuthEx(bool ok, const Kvq::CStringT& message) {}
  virtual void OnOpenDecrypterSession(const Kvq::CStringT& request, bool ok, uint64_t session_id,
                                      const WxHvErrorInfo& error) {}
  virtual void OnSubjectEncrypted(const Kvq::CStringT& request, bool ok,
                                  const Kvq::CStringT& ciphertext, const WxHvErrorInfo& error) {}
  virtual void OnSubjectDecrypted(const Kvq::CStringT& request, bool ok,
                                  const Kvq::CStringT& plaintext, const WxHvErrorInfo& error) {}
  virtual void SendIPCMessage(const char* data, uint64_t size) {}
  virtual void OnHasIdentityByEmailBatch(const Kvq::CStringT& request, bool ok,
                                         const std::vector<WxHvEmailIdentity>& identities,
                                         const WxHvErrorInfo& error) {}
  // `found` is false, with no error, for an address that has no fingerprint.
  virtual void OnHasIdentityByEmail(const Kvq::CStringT& request, bool found,
                                    const WxHvEmailIdentity& identity, const WxHvErrorInfo& error,
                                    const Kvq::CStringT& fingerprint) {}
  virtual void NotifyUserKeys(bool ok, const Kvq::CStringT& request, const WxHvUserKeys& keys,
                              const WxHvErrorInfo& error) {}
  virtual void OnUserSettingEncrypted(const Kvq::CStringT& request, bool ok, int32_t type,
                                      const Kvq::CStringT& ciphertext, const WxHvErrorInfo& error) {
  }
  virtual void OnUserSettingDecrypted(const Kvq::CStringT& request, bool ok, int32_t type,
                                      const Kvq::CStringT& plaintext, const WxHvErrorInfo& error) {}
  virtual void OnLog(const Kvq::CStringT& line) {}
  virtual void OnGrantDelegateHistoricalAccess(
      const Kvq::CStringT& request, const WxHvGrantDelegateHistoricalAccessResponse& response,
      const WxHvErrorInfo& error) {}
  // A label that failed is empty, and `error` is that of the last such label.
  virtual void OnLabelDecryptedBatch(const Kvq::CStringT& request, bool ok,
                                     const HostStrings& plaintexts, const WxHvErrorInfo& error) {}
  // A mail that failed has the id 0. `errors` has one record for each of those, in order.
  virtual void OnOpenDecrypterSessionBatch(const Kvq::CStringT& request, bool ok,
                                           const std::vector<uint64_t>& session_ids,
                                           const std::vector<WxHvErrorInfo>& errors) {}
};

// Implemented by the module. An operation with a request id returns whether it was issued: one
// that lacks a required text is not, nor is any while the mail service is not initialised (its Init
// refused, or not yet made), and neither gets an answer. OpenDecrypterSessionV2 and
// OpenDecrypterSessionBatch, which return nothing, are dropped unanswered while it is not. The
// others return whether they succeeded.
class IWxHvWmailCrypto {
 public:
  virtual ~IWxHvWmailCrypto() = default;

  // Whether the bridge has no mail service, and so does nothing.
  virtual bool IsDetached() = 0;

  virtual bool EncryptLabel(const Kvq::CStringT& request, const Kvq::CStringT& owner,
                            const Kvq::CStringT& label) = 0;
  virtual bool DecryptLabel(const Kvq::CStringT& request, const Kvq::CStringT& owner,
                            const Kvq::CStringT& ciphertext) = 0;
  // For the mailbox that Init named.
  virtual bool EncryptSubject(const Kvq::CStringT& request, const Kvq::CStringT& subject) = 0;
  virtual bool DecryptSubject(const Kvq::CStringT& request, const Kvq::CStringT& ciphertext) = 0;
  virtual bool CreateManifestV2(const Kvq::CStringT& request, const Kvq::CStringT& sender,
                                const HostStrings& visible_recipients,
                                const HostStrings& blind_recipients,
                                const std::vector<WxHvManifestEntry>& entries,
                                const Kvq::CStringT& bcc_header,
                                const WxHvKeyResolutionOptions& options) = 0;
  virtual bool IncomingIPCMessage(const char* data, uint64_t size) = 0;
  virtual void WebServiceResponse(const std::string& response) = 0;
  virtual bool HasIdentityByEmailBatch(const Kvq::CStringT& request,
                                       const HostStrings& addresses) = 0;
  virtual bool HasIdentityByEmail(const Kvq::CStringT& request, const Kvq::CStringT& address) = 0;
  virtual bool EncryptPiece(const Kvq::CStringT& plaintext, WxHvManifestEntry& entry,
                            Kvq::CStringT& ciphertext, WxHvErrorInfo& error) = 0;
  virtual bool DecryptPiece(const Kvq::CStringT& ciphertext, const WxHvManifestEntry& entry,
                            Kvq::CStringT& plaintext, WxHvErrorInfo& error) = 0;

  // Call it first, after the service's sign-in has completed. `sink` is borrowed.
  virtual void Init(const Kvq::CStringT& user_id, const Kvq::CStringT& hardware_id,
                    const Kvq::CStringT& access_token, const Kvq::CStringT& keyserver_address,
                    const Kvq::CStringT& email, IWxHvWmailCryptoSink* sink) = 0;

  // `mailbox` is a wmail::MailboxType.
  virtual void OpenDecrypterSessionV2(const Kvq::CStringT& request, const Kvq::CStringT& manifest,
                                      const Kvq::CStringT& sender_address,
                                      const Kvq::CStringT& recipient_address,
                                      const Kvq::CStringT& bcc_header, int32_t mailbox) = 0;
  virtual void CloseDecrypterSession(uint64_t session_id) = 0;
  virtual bool DecryptAndVerifyByHash(uint64_t session_id, const std::array<uint8_t, 32>& hash,
                                      const Kvq::CStringT& ciphertext, Kvq::CStringT& plaintext,
                                      WxHvErrorInfo& error) = 0;
  virtual bool DecryptAndVerifyByIndex(uint64_t session_id, int32_t index,
                                       const Kvq::CStringT& ciphertext, Kvq::CStringT& plaintext,
                                       WxHvErrorInfo& error) = 0;
  virtual bool VerificationStatus(uint64_t session_id, WxHvVerificationStatus& status,
                                  WxHvErrorInfo& error) = 0;
  virtual bool UserKeys(const Kvq::CStringT& request) = 0;
  // `type` is a wmail::UserSettingType.
  virtual bool EncryptUserSetting(const Kvq::CStringT& request, const Kvq::CStringT& owner,
                                  int32_t type, const Kvq::CStringT& setting) = 0;
  virtual bool DecryptUserSetting(const Kvq::CStringT& request, const Kvq::CStringT& owner,
                                  int32_t type, const Kvq::CStringT& ciphertext) = 0;
  virtual bool ParseManifest(const Kvq::CStringT& manifest,
                             uint64_t& password_expiration_seconds) = 0;
  // The sink hears nothing of the outcome.
  virtual bool VerifyFingerprint(const Kvq::CStringT& request, const Kvq::CStringT& address,
                                 const Kvq::CStringT& fingerprint) = 0;
  virtual void NotifyDelegateUpdate(const std::string& address) = 0;
  virtual bool GrantDelegateHistoricalAccess(const Kvq::CStringT& request,
                                             const Kvq::CStringT& delegator,
                                             const Kvq::CStringT& delegate) = 0;
  virtual bool DecryptLabelBatch(const Kvq::CStringT& request, const Kvq::CStringT& owner,
                                 const HostStrings& ciphertexts) = 0;
  virtual void OpenDecrypterSessionBatch(
      const Kvq::CStringT& request, const std::vector<WxHvOpenDecryptionSessionRequest>& requests,
      int32_t mailbox) = 0;
};

}  // namespace WxJqHvCryptoNS

#pragma GCC diagnostic pop
