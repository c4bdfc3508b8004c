// End-to-end encrypted mail. orvane/app.h gives the rules on threads, requests and lifetimes.
//
// To send, EncryptPiece the body and each attachment and pass their entries to CreateManifestV2;
// the ciphertexts and the manifest travel together. To read, open a decrypter session on the
// manifest, look at its VerificationStatus, decrypt the pieces, and close it.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orvane/app.h"
#include "orvane/mail_types.h"
#include "orvane/stores.h"

// The default bodies use none of their parameters, whose names are documentation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace orvane::wmail {

// Implemented by the host.
class IWmailApp : public virtual IAppCommon, public virtual IAppIPC {
 public:
  // Answers the withdrawn CreateManifest.
  virtual void OnManifestCreated(const std::string& request_id,
                                 const ErrorOrResult<std::string>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnCreateManifestV2(
      const std::string& request_id,
      const ErrorOrResult<std::string, FingerprintChangedError>& result) {
    orvane_throw_unimplemented(__func__);
  }

  // Answers the withdrawn OpenDecrypterSession.
  virtual void OnOpenDecrypterSession(const std::string& request_id,
                                      const ErrorOrResult<uint64_t>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnOpenDecrypterSessionV2(
      const std::string& request_id,
      const ErrorOrResult<uint64_t, OnOpenDecrypterSessionV2Error>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnOpenDecrypterSessionBatch(const std::string& request_id,
                                           const ErrorOrResult<DecrypterSessionBatch>& result) {
    orvane_throw_unimplemented(__func__);
  }

  virtual void OnHasIdentityByEmail(const std::string& request_id,
                                    const ErrorOrResult<EmailIdentityResponse>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnHasIdentityByEmailBatch(
      const std::string& request_id,
      const ErrorOrResult<std::vector<EmailIdentityResponse>>& result) {
    orvane_throw_unimplemented(__func__);
  }

  virtual void OnLabelEncrypted(const std::string& request_id,
                                const ErrorOrResult<std::string>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnLabelDecrypted(const std::string& request_id,
                                const ErrorOrResult<MetadataDecryptionResponse>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnLabelDecryptedBatch(
      const std::string& request_id,
      const ErrorOrResult<std::vector<ErrorOrResult<MetadataDecryptionResponse>>>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnUserSettingEncrypted(const std::string& request_id, const UserSettingType& type,
                                      const ErrorOrResult<std::string>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnUserSettingDecrypted(const std::string& request_id, const UserSettingType& type,
                                      const ErrorOrResult<MetadataDecryptionResponse>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnSubjectEncrypted(const std::string& request_id,
                                  const ErrorOrResult<std::string>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnSubjectDecrypted(const std::string& request_id,
                                  const ErrorOrResult<std::string>& result) {
    orvane_throw_unimplemented(__func__);
  }

  // Each comes just before the failed answer to a label, subject or setting request, and tells what
  // the user can do about it.
  virtual void FingerprintChanged(const std::string& request_id,
                                  const std::vector<FingerprintChange>& changes) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void NeedDeviceApproval(const std::string& request_id,
                                  const NeedDeviceApprovalResponse& approvers) {
    orvane_throw_unimplemented(__func__);
  }

  virtual void OnFingerprintVerified(const std::string& request_id, const Status& result) {
    orvane_throw_unimplemented(__func__);
  }

  // Answers the withdrawn UserKeys.
  virtual void NotifyUserKeys(const std::string& request_id,
                              const ErrorOrResult<UserKeysAtSeqno>& result) {
    orvane_throw_unimplemented(__func__);
  }

  // This device has been approved: mail that could not be opened is worth another try.
  virtual void NotifyDeviceApproved() {}

  virtual void OnGrantDelegateHistoricalAccess(
      const std::string& request_id,
      const ErrorOrResult<GrantDelegateHistoricalAccessResponse>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnDivulgeEmailSeeds(const std::string& request_id,
                                   const ErrorOrResult<DivulgeEmailSeedsResponse>& result) {
    orvane_throw_unimplemented(__func__);
  }
};

// The calls on an open decrypter session. They answer at once and need no network.
class IDecrypterSessionProvider {
 public:
  virtual ~IDecrypterSessionProvider() = default;

  // The number of pieces.
  virtual ErrorOrResult<size_t> Size(uint64_t session_id) const {
    orvane_throw_unimplemented(__func__);
  }
  virtual ErrorOrResult<EmailVerification> VerificationStatus(uint64_t session_id) const {
    orvane_throw_unimplemented(__func__);
  }
  virtual ErrorOrResult<std::vector<ManifestEntry>> GetManifestEntries(uint64_t session_id) const {
    orvane_throw_unimplemented(__func__);
  }

  // Both fail unless `ciphertext` is exactly the piece that the sender listed.
  virtual ErrorOrResult<std::string> DecryptAndVerifyByIndex(uint64_t session_id, int index,
                                                             const std::string& ciphertext) const {
    orvane_throw_unimplemented(__func__);
  }
  virtual ErrorOrResult<std::string> DecryptAndVerifyByHash(uint64_t session_id,
                                                            const std::array<uint8_t, 32>& hash,
                                                            const std::string& ciphertext) const {
    orvane_throw_unimplemented(__func__);
  }

  virtual void CloseDecrypterSession(uint64_t session_id) { orvane_throw_unimplemented(__func__); }
};

// Implemented by the library; made by IService::CreateWmailShared. Its InitUserPersistentAuth needs
// the `email` option. Withdrawn operations answer error 1.
//
// Errors that a host should expect:
//   16           the account demands a newer library
//   10001, 10004 an address has no end-to-end identity
//   12101        a recorded fingerprint has changed (a shared mailbox's delegates' too), or one
//                address of a mail leads to two users; see VerifyFingerprint
//   50001-50011  this device lacks a key; another device may have to approve it
class IWmail : public IOvCommonHandler, public IDecrypterSessionProvider {
 public:
  // `secret_store` is not used.
  virtual void Init(IWmailApp* app, ISecretStore* secret_store) {
    orvane_throw_unimplemented(__func__);
  }
  virtual std::string GetUserID() { orvane_throw_unimplemented(__func__); }

  // Encrypts under a fresh key; gives the entry for the manifest and the ciphertext.
  virtual ErrorOrResult<std::pair<ManifestEntry, std::string>> EncryptPiece(
      const std::string& plaintext) {
    orvane_throw_unimplemented(__func__);
  }
  virtual ErrorOrResult<std::string> DecryptPiece(const ManifestEntry& entry,
                                                  const std::string& ciphertext) {
    orvane_throw_unimplemented(__func__);
  }

  // Signs the entries and boxes them for the sender and every recipient, one box per address.
  // Answered by OnCreateManifestV2 with the manifest's bytes, or with 12101 and the changes: an
  // address whose two entities are different users (as when the key server names another user
  // under a recipient's address as a shared mailbox's delegate) is one, whatever lists hold it.
  virtual void CreateManifestV2(const std::string& request_id, const std::string& sender,
                                const std::vector<std::string>& visible_recipients,
                                const std::vector<std::string>& blind_recipients,
                                const std::vector<ManifestEntry>& entries,
                                const std::string& bcc_header,
                                const KeyResolutionOptions& options) {
    orvane_throw_unimplemented(__func__);
  }
  // Withdrawn.
  virtual void CreateManifest(const std::string& request_id, const std::string& sender,
                              const std::vector<std::string>& visible_recipients,
                              const std::vector<std::string>& blind_recipients,
                              const std::vector<ManifestEntry>& entries,
                              const std::string& bcc_header, const KeyResolutionOptions& options) {
    orvane_throw_unimplemented(__func__);
  }

  // Withdrawn.
  virtual void OpenDecrypterSession(const std::string& request_id, const std::string& manifest,
                                    const std::string& sender_address,
                                    const std::string& recipient_address,
                                    const std::string& bcc_header, const DecryptOptions& options) {
    orvane_throw_unimplemented(__func__);
  }
  // Verify and open manifests; answered with session ids, which the host has to close. In a batch
  // each mail's own token for its signer decides whether the signer is found, whatever the others
  // carry. The sender's copy of an old manifest, whose list of recipients the mail server can
  // rewrite, opens with status WARN, the text "The recipients of this email cannot be verified."
  // and no entity_resolutions.
  virtual void OpenDecrypterSessionV2(const std::string& request_id, const std::string& manifest,
                                      const std::string& sender_address,
                                      const std::string& recipient_address,
                                      const std::string& bcc_header,
                                      const DecryptOptions& options) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OpenDecrypterSessionBatch(const std::string& request_id,
                                         const std::vector<OpenDecryptionSessionRequest>& requests,
                                         const DecryptOptions& options) {
    orvane_throw_unimplemented(__func__);
  }

  // Whether mail to an address would be encrypted end to end.
  virtual void HasIdentityByEmail(const std::string& request_id, const std::string& address) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void HasIdentityByEmailBatch(const std::string& request_id,
                                       const std::vector<std::string>& addresses) {
    orvane_throw_unimplemented(__func__);
  }

  // Short texts that only the mailbox `owner` reads. EncryptLabel is answered by OnLabelEncrypted,
  // DecryptLabel by OnLabelDecrypted, and so on.
  virtual void EncryptLabel(const std::string& request_id, const std::string& owner,
                            const std::string& label) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void DecryptLabel(const std::string& request_id, const std::string& owner,
                            const std::string& ciphertext) {
    orvane_throw_unimplemented(__func__);
  }
  // Answers each label in its place: one that does not parse, or does not open, fails alone.
  virtual void DecryptLabelBatch(const std::string& request_id, const std::string& owner,
                                 const std::vector<std::string>& ciphertexts) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void EncryptUserSetting(const std::string& request_id, const std::string& owner,
                                  const UserSettingType& type, const std::string& setting) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void DecryptUserSetting(const std::string& request_id, const std::string& owner,
                                  const UserSettingType& type, const std::string& ciphertext) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void EncryptSubject(const std::string& request_id, const std::string& owner,
                              const std::string& subject) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void DecryptSubject(const std::string& request_id, const std::string& owner,
                              const std::string& ciphertext) {
    orvane_throw_unimplemented(__func__);
  }

  // Withdrawn.
  virtual void UserKeys(const std::string& request_id) { orvane_throw_unimplemented(__func__); }

  virtual ErrorOrResult<ManifestVersionObsolescence> CheckMinManifestVersion() {
    orvane_throw_unimplemented(__func__);
  }

  // Records that the user has compared this fingerprint with its owner. Answered by
  // OnFingerprintVerified.
  virtual void VerifyFingerprint(const std::string& request_id, const std::string& address,
                                 const std::string& fingerprint) {
    orvane_throw_unimplemented(__func__);
  }

  // Works without Init, and verifies nothing.
  virtual ErrorOrResult<ManifestTransport> ParseManifest(const std::string& manifest) {
    orvane_throw_unimplemented(__func__);
  }

  // The delegates of that mailbox have changed: forget what is cached about it.
  virtual void NotifyDelegateUpdate(const std::string& address) {
    orvane_throw_unimplemented(__func__);
  }

  // Withdrawn.
  virtual void GrantDelegateHistoricalAccess(const std::string& request_id,
                                             const std::string& delegator,
                                             const std::string& delegate) {
    orvane_throw_unimplemented(__func__);
  }

  // Hands out the user's mail secrets. Mail boxed to them no longer counts as end-to-end encrypted.
  virtual void DivulgeEmailSeeds(const std::string& request_id) {
    orvane_throw_unimplemented(__func__);
  }
};

}  // namespace orvane::wmail

#pragma GCC diagnostic pop
