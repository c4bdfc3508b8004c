#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane/voicemail.h"
#include "subservice/sub_service.h"

namespace orvane::voicemail {

class DecryptionSession;
class EntityID;
class EntityWithSecrets;
class IKeyFinder;
struct ManifestEntry;

// The voicemail service of one user: the one who is signed in, or an escrowee. It opens manifests
// with that user's keys, keeps the resulting sessions, and routes the host's calls to them. No call
// of the host waits for anything but Uninit.
//
// SubService describes the life cycle.
class Voicemail : public IVoicemail, public SubService {
 public:
  Voicemail();
  ~Voicemail() override;

  // Takes the place of the finder that reads the user's chain. Throws ClientException if there is a
  // finder already, as there is after the first authentication.
  void setKeyFinder(std::unique_ptr<IKeyFinder>&& finder);

  Status Init(IVoicemailApp* app) override;
  // Shuts all sessions down, which answers their outstanding requests. Refused, with a log line, on
  // a session's own thread, where the host receives ReadCiphertext.
  void Uninit() override;
  // The id of the session whose thread is the caller's, if any. Nothing that waits for the sessions
  // to end may run there.
  std::optional<std::string> SessionOfThisThread() const;
  void InitUserPersistentAuth(const InitUserPersistentAuthOptions& options) override;
  void InitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                              const std::string& access_token, const std::string& server_address,
                              const InitUserPersistentAuthOptions& options) override;
  bool InitUserPersistentAuthComplete() override { return isInitedAndAuthed(); }
  bool InitUserPersistentAuthComplete(const UserID& uid) override { return isAuthenticatedAs(uid); }
  std::string GetUserID() override { return userIdIfInited(); }
  // Requests go out through the entry object that signed the user in.
  void WebServiceResponse(const std::string&) override {}

  void OpenDecryptionSession(const std::string& session_id, const std::string& manifest) override;
  void OpenDecryptionSessionBatch(
      const std::string& request_id,
      const std::vector<OpenDecryptionSessionRequest>& requests) override;
  void CanDecrypt(const std::string& request_id, const CanDecryptRequest& request) override;

  // Each goes to its session by way of the pool, so two in a row may arrive in either order.
  void ReadPlaintext(const std::string& session_id, const std::string& request_id, uint64_t offset,
                     uint64_t length) override;
  void GetPlaintextLength(const std::string& session_id, const std::string& request_id) override;
  void GetCiphertextRange(const std::string& session_id, const std::string& request_id,
                          uint64_t offset, uint64_t length) override;
  // Success means that the session exists and that the pool has taken the job.
  Status CancelReadPlaintext(const std::string& session_id, const std::string& request_id) override;
  Status OnReadCiphertext(const std::string& session_id, const std::string& call_id, bool success,
                          const std::string& ciphertext) override;
  Status CloseDecryptionSession(const std::string& session_id) override;
  Status CloseDecryptionSession(const std::string& session_id,
                                const std::string& request_id) override;

 private:
  using SessionPtr = std::shared_ptr<DecryptionSession>;
  using Responses = std::vector<OpenDecryptionSessionResponse>;
  enum class MissingGeneration { kFailsTheLookup, kFailsItsManifest };

  ErrorDesc refuseUserNotSignedIn() const override;
  void setUpUser(const InitUserPersistentAuthOptions& options) override;
  void onJobsStopped(const ContextPtr& ctx) override;

  // Answers a request that was not admitted.
  template <typename AnswerTask, typename... Ids>
  Refusal refuseThrough(const Ids&... ids) const {
    return [this, ids...](const ContextPtr& ctx, const ErrorDesc& error) {
      GetManager()->PushOrRunNewTask<AnswerTask>(ctx, ids..., error);
    };
  }

  // Opening manifests.
  EntityID ownEntity() const;
  EntityWithSecrets findOwnSecrets(const ContextPtr& ctx, uint32_t generation,
                                   MissingGeneration missing) const;
  // The keys for manifests boxed for some generations, and the error for those beyond them.
  struct OwnSecrets;
  OwnSecrets findOwnSecretsFor(const ContextPtr& ctx, const std::vector<uint32_t>& generations,
                               MissingGeneration missing, const char* caller) const;
  ErrorOrResult<Responses> openDecryptionSessionBatch(
      const ContextPtr& ctx, const std::vector<OpenDecryptionSessionRequest>& requests);
  OpenDecryptionSessionResponse openDecryptionSessionInternal(
      const ContextPtr& ctx, const EntityWithSecrets& secrets,
      const OpenDecryptionSessionRequest& request);

  // Routing.
  template <typename AnswerTask, typename Forward>
  void queueOnSession(const char* name, const std::string& session_id,
                      const std::string& request_id, Forward forward) const;
  template <typename Job>
  Status runOnSession(const char* name, const std::string& session_id, Job job) const;

  // The registry.
  void startSession(const std::string& session_id, const ManifestEntry& entry);
  SessionPtr getSession(const std::string& session_id) const;
  void forgetSession(const DecryptionSession& session);

  // Set once, before the first request is admitted.
  std::unique_ptr<IKeyFinder> key_finder_;

  // Never held while a session's thread is awaited or the host is called.
  mutable std::mutex sessions_mutex_;
  // All started. Jobs share a session with this map, and may keep it past its closing.
  std::unordered_map<std::string, SessionPtr> sessions_;
  // Taken out of `sessions_` by an Uninit that waits for their threads to end.
  std::vector<SessionPtr> ending_;
};

// Why an Uninit is refused on the thread of the session `own`, which cannot wait there for its own
// end, and would be freed under it.
std::string RefusedOnSessionThread(const std::string& own);

// The outcome of a request that opened one manifest: that of the only response of its batch.
Status OnlyResponse(const ErrorOrResult<std::vector<OpenDecryptionSessionResponse>>& batch);

}  // namespace orvane::voicemail
