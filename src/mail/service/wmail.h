#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "keys/mail/address.h"
#include "mail/service/session_id_generator.h"
#include "orvane/mail.h"
#include "subservice/sub_service.h"

namespace orvane::wmail {

class IEmailKeyFinder;
class PieceDecrypter;

// The mail service of one user: the signed-in one, or an escrowee. orvane/mail.h describes the
// requests and SubService the life cycle. Open decrypter sessions survive Uninit.
class Wmail final : public IWmail, public SubService {
 public:
  Wmail();

  // For the creator; it throws ClientException once the service is initialised.
  void SetSessionIDGenerator(const std::shared_ptr<SessionIDGenerator>& generator);
  // Throws ClientException if the GlobalContext has a key finder already.
  void setKeyFinder(std::unique_ptr<IEmailKeyFinder>&& finder);
  // For every component of the user. Does nothing unless the service is initialised.
  void SetClock(IClock* clock);

  // Init, with its outcome.
  Status InitV2(IWmailApp* app);

  void Init(IWmailApp* app, ISecretStore* secret_store) override;
  void Uninit() override;
  void InitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                              const std::string& access_token, const std::string& server_address,
                              const InitUserPersistentAuthOptions& options) override;
  bool InitUserPersistentAuthComplete(const UserID& uid) override { return isAuthenticatedAs(uid); }
  std::string GetUserID() override { return userIdIfInited(); }
  // The key server's answers go to the entry object that signed the user in.
  void WebServiceResponse(const std::string&) override {}

  // Sending.
  ErrorOrResult<std::pair<ManifestEntry, std::string>> EncryptPiece(
      const std::string& plaintext) override;
  ErrorOrResult<std::string> DecryptPiece(const ManifestEntry& entry,
                                          const std::string& ciphertext) override;
  void CreateManifestV2(const std::string& request_id, const std::string& sender,
                        const std::vector<std::string>& visible_recipients,
                        const std::vector<std::string>& blind_recipients,
                        const std::vector<ManifestEntry>& entries, const std::string& bcc_header,
                        const KeyResolutionOptions& options) override;
  ErrorOrResult<ManifestTransport> ParseManifest(const std::string& manifest) override;
  ErrorOrResult<ManifestVersionObsolescence> CheckMinManifestVersion() override;

  // Reading.
  void OpenDecrypterSessionV2(const std::string& request_id, const std::string& manifest,
                              const std::string& sender_address,
                              const std::string& recipient_address, const std::string& bcc_header,
                              const DecryptOptions& options) override;
  void OpenDecrypterSessionBatch(const std::string& request_id,
                                 const std::vector<OpenDecryptionSessionRequest>& requests,
                                 const DecryptOptions& options) override;
  // The same for a user who is known here by `own`, one of their addresses: their mail under each
  // is read alike, as by a service signed in with that address.
  void OpenDecrypterSessionBatch(const std::string& request_id,
                                 const std::vector<OpenDecryptionSessionRequest>& requests,
                                 const DecryptOptions& options, const NormalizedWmailAddress& own);
  ErrorOrResult<size_t> Size(uint64_t session_id) const override;
  ErrorOrResult<EmailVerification> VerificationStatus(uint64_t session_id) const override;
  ErrorOrResult<std::vector<ManifestEntry>> GetManifestEntries(uint64_t session_id) const override;
  ErrorOrResult<std::string> DecryptAndVerifyByIndex(uint64_t session_id, int index,
                                                     const std::string& ciphertext) const override;
  ErrorOrResult<std::string> DecryptAndVerifyByHash(uint64_t session_id,
                                                    const std::array<uint8_t, 32>& hash,
                                                    const std::string& ciphertext) const override;
  void CloseDecrypterSession(uint64_t session_id) override;

  // Labels, settings and subjects.
  void EncryptLabel(const std::string& request_id, const std::string& owner,
                    const std::string& label) override;
  void DecryptLabel(const std::string& request_id, const std::string& owner,
                    const std::string& ciphertext) override;
  void DecryptLabelBatch(const std::string& request_id, const std::string& owner,
                         const std::vector<std::string>& ciphertexts) override;
  void EncryptUserSetting(const std::string& request_id, const std::string& owner,
                          const UserSettingType& type, const std::string& setting) override;
  void DecryptUserSetting(const std::string& request_id, const std::string& owner,
                          const UserSettingType& type, const std::string& ciphertext) override;
  void EncryptSubject(const std::string& request_id, const std::string& owner,
                      const std::string& subject) override;
  void DecryptSubject(const std::string& request_id, const std::string& owner,
                      const std::string& ciphertext) override;

  // Identities and keys.
  void HasIdentityByEmail(const std::string& request_id, const std::string& address) override;
  void HasIdentityByEmailBatch(const std::string& request_id,
                               const std::vector<std::string>& addresses) override;
  void VerifyFingerprint(const std::string& request_id, const std::string& address,
                         const std::string& fingerprint) override;
  void NotifyDelegateUpdate(const std::string& address) override;
  void DivulgeEmailSeeds(const std::string& request_id) override;

  // Withdrawn.
  void CreateManifest(const std::string& request_id, const std::string&,
                      const std::vector<std::string>&, const std::vector<std::string>&,
                      const std::vector<ManifestEntry>&, const std::string&,
                      const KeyResolutionOptions&) override;
  void OpenDecrypterSession(const std::string& request_id, const std::string&, const std::string&,
                            const std::string&, const std::string&, const DecryptOptions&) override;
  void UserKeys(const std::string& request_id) override;
  void GrantDelegateHistoricalAccess(const std::string& request_id, const std::string&,
                                     const std::string&) override;

 private:
  ErrorDesc refuseUserNotSignedIn() const override;
  void setUpUser(const InitUserPersistentAuthOptions& options) override;
  void requireSignedInAs(const UserID& uid, const std::string& hardware_id) const;
  NormalizedWmailAddress ownAddress() const;

  template <typename AnswerTask>
  void answerWithdrawn(const char* name, const std::string& request_id) const;

  // The bodies of the requests. They block, and want a worker context.
  ErrorOrResult<std::string, FingerprintChangedError> createManifestSync(
      const ContextPtr& ctx, const std::string& sender,
      const std::vector<std::string>& visible_recipients,
      const std::vector<std::string>& blind_recipients, const std::vector<ManifestEntry>& entries,
      const std::string& bcc_header, const KeyResolutionOptions& options) const;
  ErrorOrResult<DecrypterSessionBatch> openDecrypterSessionBatch(
      const ContextPtr& ctx, const std::vector<OpenDecryptionSessionRequest>& requests,
      const DecryptOptions& options, const NormalizedWmailAddress& own);
  std::vector<EmailIdentityResponse> hasIdentityByEmailBatch(
      const ContextPtr& ctx, const std::vector<std::string>& addresses) const;
  ErrorOrResult<DivulgeEmailSeedsResponse> divulgeEmailSeeds(const ContextPtr& ctx) const;
  // These three may queue a notice under `request_id`, which then precedes the answer.
  ErrorOrResult<std::string> encryptMetadataInWorker(const ContextPtr& ctx,
                                                     const std::string& request_id,
                                                     const std::string& owner,
                                                     const std::string& plaintext,
                                                     UserSettingType type) const;
  ErrorOrResult<MetadataDecryptionResponse> decryptMetadataInWorker(
      const ContextPtr& ctx, const std::string& request_id, const char* caller,
      const std::string& owner, const std::string& ciphertext, UserSettingType type) const;
  ErrorOrResult<std::vector<ErrorOrResult<MetadataDecryptionResponse>>>
  decryptMetadataInWorkerBatch(const ContextPtr& ctx, const std::string& request_id,
                               const char* caller, const std::string& owner,
                               const std::vector<std::string>& ciphertexts,
                               UserSettingType type) const;

  uint64_t makeDecrypterSession(std::shared_ptr<const PieceDecrypter> decrypter);
  // Shared, so that closing the session does not disturb a read. Throws for an unknown id.
  std::shared_ptr<const PieceDecrypter> getDecrypter(uint64_t session_id) const;

  std::shared_ptr<SessionIDGenerator> session_id_generator_ = SessionIDGenerator::ForProcess();

  // A repeated sign-in may replace the address while earlier requests still run.
  mutable std::mutex own_address_mutex_;
  NormalizedWmailAddress own_address_{""};

  mutable std::mutex decrypter_sessions_mutex_;
  std::unordered_map<uint64_t, std::shared_ptr<const PieceDecrypter>> decrypter_sessions_;
};

}  // namespace orvane::wmail
