#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/timed_dispatch.h"
#include "core/worker_thread_pool.h"
#include "orvane/main_thread_runner.h"
#include "orvane/service.h"
#include "session/service_base.h"
#include "user/shown_backup_keys.h"

namespace orvane {

class EscrowService;
class User;
struct AccessLossWarningError;

// The entry object behind IService. The work of its operations is the UserActor's: this class
// builds and ends the runtime, signs the user in, and carries requests to a worker and answers
// back.
class Service : public IServiceBase, public IService, public std::enable_shared_from_this<Service> {
 public:
  Service() : IServiceBase(SourceApplication::OV_SERVICE, sigchain_inbox::HandlerType::SERVICE) {}
  // Calls Uninit for a host that has not.
  ~Service() override;

  // Lifecycle (service.cc).

  void Init(IWexaAppService* app, ISecretStore* secret_store) override;
  void Init(IWexaAppService* app, ISecretStore* secret_store,
            IDedicatedSecretStore* dedicated_store) override;
  // For a host with a main loop of its own.
  void Init(IWexaAppService* app, ISecretStore* secret_store,
            IDedicatedSecretStore* dedicated_store, std::shared_ptr<IMainThreadRunner> runner);
  // Refused on the thread of a decryption session of its voicemail or of an escrowee's, as theirs
  // are.
  void Uninit() override;
  // True, with a log line, on such a thread, where nothing may wait for the sessions to end.
  bool RefusesToEndHere() const;
  void WebServiceResponse(const std::string& response) override;
  std::shared_ptr<wmail::IWmail> CreateWmailShared() override;
  std::shared_ptr<voicemail::IVoicemail> CreateVoicemailShared() override;
  std::shared_ptr<IEscrowService> CreateEscrowServiceShared() override;

  // Replacements for what the service would make itself: call them between Init and the sign-in.
  void setOrvanedClient(const std::shared_ptr<IOrvanedClient>& client);
  void setKeyFinder(std::unique_ptr<wmail::IEmailKeyFinder>&& finder);
  // Borrowed until Uninit. Ignored before Init.
  void SetClock(IClock* clock);

  // Signing in and out (service_sign_in.cc).

  // Only one user signs in between Init and Uninit, and nobody after a logout.
  void InitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                              const std::string& access_token, const std::string& server_address,
                              const InitUserPersistentAuthOptions& options) override;
  bool InitUserPersistentAuthComplete(const UserID& uid) override;
  void UpdateAccessToken(const std::string& access_token) override;
  OVDeviceID GetOVDeviceID() const override;

  // What comes unprompted (service_notices.cc).

  void OnWPNSConnect() override {}
  void OnWPNSDisconnect() override {}
  void OnWPNSPushData(const std::string& data) override;
  bool OnSigchainIdentityOrDeviceChanged(const ContextPtr& ctx, uint64_t seqno) override;
  bool OnSigchainInboxFingerprintChanged(const ContextPtr& ctx, uint64_t seqno,
                                         const std::string& fingerprint, int64_t ctime,
                                         FingerprintChangedInfo::Reason reason) override;

  // Requests (service_requests.cc).

  void DeviceIsProvisioned(const std::string& request_id) override;
  void EnsureDeviceIsProvisioned(const std::string& request_id) override;
  void ProvisionFirstDevice(const std::string& request_id,
                            const ReviewedIdentity& reviewed) override;
  void GetIdentityAndDevices(const std::string& request_id) override;
  using IService::ReviewIdentityAndDevices;
  void ReviewIdentityAndDevices(const std::string& request_id,
                                const ReviewedIdentity& reviewed) override;
  void RevokeDevice(const std::string& request_id, const std::vector<OVDeviceID>& devices) override;
  void RevokeDevice(const std::string& request_id, const std::vector<OVDeviceID>& devices,
                    const uint64_t& seqno, bool acknowledge_access_loss) override;
  void RenameDevice(const std::string& request_id, const std::string& name) override;
  void RotatePUK(const std::string& request_id) override;
  void RotateDeviceKey(const std::string& request_id) override;
  void SetLockdownMode(const std::string& request_id, bool enabled) override;
  void GenerateBackupKey(const std::string& request_id) override;
  void GetDevicesToReviewForBackupKey(const std::string& request_id,
                                      const std::string& backup_key) override;
  void ApproveFromBackupKey(const std::string& request_id, const std::string& backup_key,
                            const uint64_t& seqno, const std::vector<OVDeviceID>& to_revoke,
                            bool acknowledge_access_loss) override;
  void ApproveFromBackupKey(const std::string& request_id, const std::string& backup_key,
                            const uint64_t& seqno) override;

 private:
  using EnsureDeviceKeyResult = Phase2LocalDeviceKeyPoster::EnsureDeviceKeyResult;

  // Lifecycle.
  void discardEarlierRun();
  void startWorkers(const ContextPtr& ctx);
  // Makes a mail, voicemail or escrow service with `make`, which returns a unique_ptr, and adds it
  // to `kept`, of shared or of weak pointers. Null before Init, and after a failure, which is
  // logged under `function`.
  template <typename Interface, typename Kept, typename Make>
  std::shared_ptr<Interface> handOut(const char* function, std::vector<Kept>& kept, Make make,
                                     bool uninit_on_release = false);
  // What Uninit ends, taken before it first calls the host: from then on a re-entrant Init may
  // replace every member.
  struct EndingRun;
  // Uninit wherever it is called.
  void uninit();
  // What uninit does once the host's calls are no longer admitted. Also for an Init that the host
  // ended from one of its callbacks.
  void endRun(const ContextPtr& ctx);
  EndingRun takeEndingRun();
  void uninitDependants(const ContextPtr& ctx, const EndingRun& run);
  void stopWorkers(const ContextPtr& ctx, const EndingRun& run);

  // Signing in and out.
  std::optional<std::string> reasonToRefuse(const UserID& uid,
                                            const InitUserPersistentAuthOptions& options) const;
  void beginSignIn(const ContextPtr& ctx, const SignInRequest& request,
                   const InitUserPersistentAuthOptions& options);
  void signIn(const ContextPtr& ctx, const InitUserPersistentAuthOptions& options);
  void broadcastOnLogoutAndDeprovision(const ContextPtr& ctx);
  void checkUserDeviceKeyForTelemetry(const ContextPtr& ctx, const User* user) const;

  // Requests.

  // Runs `work` on a worker and answers with a ResultTask, made with `extra` after the outcome.
  // `work` takes the worker's context and returns an ErrorOrResult; what it throws becomes the
  // error, under `label`.
  template <typename ResultTask, typename Work, typename... Extra>
  void runAsync(const std::string& request_id, const char* label, Work work, Extra... extra);
  const IUserActor& actor() const { return *GCtx()->GetUserActor(); }
  ErrorOrResult<bool> deviceIsProvisioned(const ContextPtr& worker_ctx);
  ErrorOrResult<EnsureDeviceIsProvisionedResult> ensureDeviceIsProvisioned(
      const ContextPtr& worker_ctx);
  ErrorOrResult<ProvisionFirstDeviceResult> provisionFirstDevice(const ContextPtr& worker_ctx,
                                                                 const ReviewedIdentity& reviewed);
  void addFirstEscrowDevice(const ContextPtr& ctx, ReviewedIdentity reviewed) const;
  // Passes `outcome` on, except for a refusal to lose history: then it warns the host and throws.
  template <typename T>
  ErrorOrResult<T> checkAccessLoss(const ContextPtr& ctx, const std::string& request_id,
                                   ErrorOrResult<T, AccessLossWarningError> outcome) const;

  // Shared with the Uninit that stops them, which the next Init may replace them under.
  std::shared_ptr<WorkerThreadPool> pool_;
  // Those of this device whose answer the host has taken while the record has not yet been updated.
  const std::shared_ptr<ShownBackupKeys> shown_backup_keys_ = std::make_shared<ShownBackupKeys>();
  std::shared_ptr<TimedDispatch> timed_dispatch_;
  IDedicatedSecretStore* dedicated_secret_store_ = nullptr;

  // Lets one of the three provisioning requests run at a time, network calls and all.
  std::mutex provision_mutex_;
  // Those whose worker has not finished.
  std::atomic<int> pending_sign_ins_ = 0;
  // Guarded by `user_mutex_`.
  std::optional<EnsureDeviceKeyResult> ensure_device_key_result_;

  // Changed on the main thread with `handed_out_mutex_` held, and read without it there. A
  // session's thread, on which RefusesToEndHere may be called, reads them under it. Taken before
  // the locks of the services' SessionOfThisThread, and never held while anything is awaited or
  // destroyed.
  mutable std::mutex handed_out_mutex_;
  // All that have been handed out since Init, oldest first, except mail.
  std::vector<std::shared_ptr<EscrowService>> escrow_services_;
  std::vector<std::shared_ptr<voicemail::IVoicemail>> voicemail_services_;
  // The host's bridge lets a mail service go for every window it closes: it is forgotten then.
  std::vector<std::weak_ptr<wmail::IWmail>> wmail_services_;
};

}  // namespace orvane
