#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "escrow/heal_results.h"
#include "host/manager.h"
#include "orvane/escrow.h"
#include "orvane/main_thread_runner.h"
#include "session/service_base.h"
#include "subservice/not_signed_in.h"

namespace orvane {

class EscrowHost;
class Escrowees;
class ShownBackupKeys;
class WorkerThreadPool;

// The entry object behind IEscrowService. Its user is the account's escrow administrator, with a
// chain, a device key and a database of their own. Of the Service it borrows the worker pool, the
// timer and, to find out who the administrator is, the signed-in user's view of the account.
class EscrowService final : public IServiceBase,
                            public IEscrowService,
                            public std::enable_shared_from_this<EscrowService> {
 public:
  // What a set-up that failed half-way has still to do. The backup key lives in memory only, and is
  // lost with Uninit; the notice is owed across restarts too, until the key server has been told.
  struct UnfinishedSetUp {
    bool IsOwed() const { return unshown_key.has_value() || notice_unsent; }

    std::optional<GenerateBackupKeyResult> unshown_key;
    bool notice_unsent = false;
  };

  EscrowService();
  // Calls Uninit for a host that has not.
  ~EscrowService() override;

  // Lifecycle (escrow_service.cc).

  // For the Service. The first two throw ClientException after Init, the third after the sign-in.
  void SetServiceUserContext(GlobalContextWithDeviceKey* context);
  void SetServiceDedicatedSecretStore(IDedicatedSecretStore* store);
  void SetServiceDataPath(const std::string& path);

  Status Init(IWexaAppEscrowService* app, ISecretStore* secret_store,
              IDedicatedSecretStore* dedicated_store) override;
  // For a host with a main loop of its own.
  Status Init(IWexaAppEscrowService* app, ISecretStore* secret_store,
              IDedicatedSecretStore* dedicated_store, std::shared_ptr<IMainThreadRunner> runner);
  // Refused, with a log line, on the thread of an escrowee's decryption session, which cannot wait
  // there for its own end.
  void Uninit() override;
  // The id of the escrowee's session whose thread is the caller's, if any.
  std::optional<std::string> SessionOfThisThread() const;
  void WebServiceResponse(const std::string& response) override;
  void OnWPNSPushData(const std::string& data) override;

  // Replacements for what the service would make itself: call them between Init and the sign-in.
  void setOrvanedClient(const std::shared_ptr<IOrvanedClient>& client);
  void SetClock(IClock* clock);

  // Signing in and out (escrow_sign_in.cc).

  void InitUserPersistentAuth(const InitUserPersistentAuthOptions& options) override;
  // `uid` is the Service's user. Nobody signs in between a logout and the next Init.
  void InitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                              const std::string& access_token, const std::string& server_address,
                              const InitUserPersistentAuthOptions& options) override;
  bool InitUserPersistentAuthComplete() override { return isInitedAndAuthed(); }
  // `uid` is the administrator.
  bool InitUserPersistentAuthComplete(const UserID& uid) override;
  void UpdateAccessToken(const std::string& access_token);

  // The consent protocol (escrow_consent.cc).

  void DeviceIsProvisionedAndApproved(const std::string& request_id) override;
  void EnsureDeviceIsProvisioned(const std::string& request_id) override;
  void WebInput(const std::string& request_id, const std::string& json) override;
  void OnDisplayConsentPrompt(const std::string& request_id, const std::string& request,
                              const EscrowUIData& ui_data) override;
  void GenerateBackupKey(const std::string& request_id) override;

  // For the commands, which run on a worker. The second is guarded by `provisioning_mutex_`.
  Escrowees& escrowees() const { return *escrowees_; }
  UnfinishedSetUp& unfinished_set_up() { return unfinished_set_up_; }
  const std::shared_ptr<ShownBackupKeys>& shown_backup_keys() const { return shown_backup_keys_; }
  // What the prompt that shows the backup key `key` calls once the host has taken it. It keeps
  // this run's runtime, which the host may end from inside the prompt, or replace by an Init.
  std::function<void()> backupKeyShown(const OVDeviceID& key) const;
  // Once the key server has been told who the administrator is: throws 20005 unless the account's
  // chain, loaded again, names them, and otherwise forgets that they still have to be announced.
  void confirmAnnounced(const ContextPtr& ctx) const;

  // An escrowee's mail and voicemail (escrow_decryption.cc). The calls on a session are for any
  // thread.

  void OpenEmailDecrypterSessionBatch(
      const std::string& request_id, const std::string& escrowee_address,
      const std::vector<wmail::OpenDecryptionSessionRequest>& requests,
      const wmail::DecryptOptions& options) override;
  ErrorOrResult<size_t> Size(uint64_t session_id) const override;
  ErrorOrResult<wmail::EmailVerification> VerificationStatus(uint64_t session_id) const override;
  ErrorOrResult<std::vector<wmail::ManifestEntry>> GetManifestEntries(
      uint64_t session_id) const override;
  ErrorOrResult<std::string> DecryptAndVerifyByIndex(uint64_t session_id, int index,
                                                     const std::string& ciphertext) const override;
  ErrorOrResult<std::string> DecryptAndVerifyByHash(uint64_t session_id,
                                                    const std::array<uint8_t, 32>& hash,
                                                    const std::string& ciphertext) const override;
  void CloseDecrypterSession(uint64_t session_id) override;

  void VoicemailCanDecrypt(const std::string& request_id, const UserID& escrowee,
                           const voicemail::CanDecryptRequest& request) override;
  void OpenVoicemailDecryptionSessionBatch(
      const std::string& request_id, const UserID& escrowee,
      const std::vector<voicemail::OpenDecryptionSessionRequest>& requests) override;
  void ReadPlaintext(const std::string& session_id, const std::string& request_id, uint64_t offset,
                     uint64_t length) override;
  Status CancelReadPlaintext(const std::string& session_id, const std::string& request_id) override;
  Status OnReadCiphertext(const std::string& session_id, const std::string& call_id, bool success,
                          const std::string& ciphertext) override;
  void GetPlaintextLength(const std::string& session_id, const std::string& request_id) override;
  void GetCiphertextRange(const std::string& session_id, const std::string& request_id,
                          uint64_t offset, uint64_t length) override;
  Status CloseDecryptionSession(const std::string& session_id) override;
  Status CloseDecryptionSession(const std::string& session_id,
                                const std::string& request_id) override;

  // Repairing many chains at once (escrow_healing.cc). These block, and want a context with the
  // administrator's device key. A user who fails does not stop the others. Of the two that read a
  // file, only one runs at a time, as a task of this service that Uninit cancels and waits for: it
  // then answers kCanceled. The other two must end before Uninit.

  // Lets each user's backup key approve their escrow device. A line is "address,backup key".
  ErrorOrResult<eaHealResults> attemptEAHeal(const ContextPtr& ctx, const std::string& path);
  eaHealResults healEAFromBackupKeys(
      const ContextPtr& ctx, const std::map<std::string, std::string>& backup_keys_by_email);
  // Lets each user's escrow device approve all their waiting devices. A line is an address or an
  // id.
  ErrorOrResult<eaHealResults> attemptBulkRescueUsers(const ContextPtr& ctx,
                                                      const std::string& path);
  eaHealResults bulkRescueUsers(const ContextPtr& ctx, const std::vector<std::string>& entries);

 private:
  // Lifecycle.
  // Throws, and starts nothing, while another escrow service of the Service is initialised.
  void start(const ContextPtr& ctx);
  void startOn(const ContextPtr& ctx, WorkerThreadPool* pool);
  void stopWorkers(const ContextPtr& ctx);
  // What Uninit does once the host's calls are no longer admitted. Also for an Init that the host
  // ended from one of its log lines.
  void endRun(const ContextPtr& ctx);
  GlobalContext* serviceGCtx() const { return service_user_context_->GetGlobalContext(); }

  // Signing in and out.
  void beginSignIn(const ContextPtr& ctx, const SignInRequest& request,
                   const InitUserPersistentAuthOptions& options);
  void signIn(const ContextPtr& ctx, const UserID& service_uid,
              const InitUserPersistentAuthOptions& options);
  UserID findEscrowAdmin(const ContextPtr& ctx, const std::string& account_id,
                         const UserID& service_uid) const;
  // The administrator whom the account's chain names, or none.
  std::optional<UserID> namedEscrowAdmin(const ContextPtr& ctx, const std::string& account_id,
                                         const UserID& service_uid, bool force_latest) const;
  SavedInbox ensureDeviceKey(const ContextPtr& ctx);
  void handleOnLogoutAndDeprovision(const ContextPtr& ctx);

  // Requests.

  // Queues `job`, or refuses the request through a ResultTask. Without a host it does neither.
  template <typename ResultTask>
  void dispatch(const std::string& request_id, const char* label, ContextFunction job) const {
    const ContextPtr ctx = mainThreadCtx();
    if (!ManagerIsUsable(ctx)) return;
    if (!isInitedAndAuthed()) {
      GetManager()->PushOrRunNewTask<ResultTask>(ctx, request_id, NotSignedIn());
      return;
    }
    const Status queued = invokeWithErrorCapture(label, [&] { pushJob(ctx, std::move(job)); });
    if (queued.IsError()) GetManager()->PushNewTask<ResultTask>(ctx, request_id, queued.GetError());
  }
  // Answers with what `work(worker context)` returns or throws.
  template <typename ResultTask, typename Work>
  void runAsync(const std::string& request_id, const char* label, const Work& work) const;

  ErrorOrResult<bool> deviceIsProvisionedAndApproved(const ContextPtr& worker_ctx);
  ErrorOrResult<WebPromptText> parseCommand(const ContextPtr& ctx, const std::string& json);
  // False when the confirmation ends the flow or names no command, which runs no clean-up.
  bool runCommand(const ContextPtr& ctx, const std::string& request_id, const std::string& request,
                  const EscrowUIData& ui_data);
  void reportErr(const ContextPtr& ctx, const std::string& request_id,
                 const ErrorDesc& error) const noexcept;

  // Sessions.

  // Null unless the administrator is signed in. For any thread.
  std::shared_ptr<Escrowees> escroweesIfSignedIn() const;
  // Hands the instance that `find(worker context)` comes up with to `ask`. If there is none, the
  // error goes to the host through a ResultTask; if it has been ended, `refused` runs first.
  template <typename ResultTask, typename Find, typename Ask, typename Refused = void (*)()>
  void askInstance(
      const std::string& request_id, const char* label, const Find& find, const Ask& ask,
      const Refused& refused = [] {}) const;
  // The instance that has the session.
  auto routeMail(uint64_t session_id) const;
  auto routeVoicemail(const std::string& session_id) const;
  template <typename AnswerTask, typename Call>
  void stream(const char* name, const std::string& session_id, const std::string& request_id,
              const Call& call) const;
  template <typename AnswerTask>
  void refuse(const std::string& session_id, const std::string& request_id,
              const ErrorDesc& error) const;

  // Runs `repair(worker context, the file's content)` as a task of this service.
  using Repair = std::function<eaHealResults(const ContextPtr&, const std::string& content)>;
  ErrorOrResult<eaHealResults> repairFromFile(const ContextPtr& ctx, const char* label,
                                              const std::string& path, const Repair& repair);

  // The Service's, and guarded by `init_mutex_` until Init.
  GlobalContextWithDeviceKey* service_user_context_ = nullptr;
  IDedicatedSecretStore* dedicated_secret_store_ = nullptr;

  // Made by Init. Threads other than the main one and the workers read them under `init_mutex_`,
  // and the second only if `inited_` is set.
  std::shared_ptr<EscrowHost> host_;
  std::shared_ptr<Escrowees> escrowees_;
  // Uninit is ending the instances, whose last callbacks must not call Init. Main thread only.
  bool ending_ = false;

  // Lets one request at a time check or change the administrator's device, network calls and all.
  std::mutex provisioning_mutex_;
  UnfinishedSetUp unfinished_set_up_;

  std::atomic<bool> heal_running_ = false;

  // Emptied as the run ends, after the last prompt that it delivers.
  const std::shared_ptr<ShownBackupKeys> shown_backup_keys_;
};

}  // namespace orvane
