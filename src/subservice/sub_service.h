#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/exceptions.h"
#include "core/logging.h"
#include "host/common_tasks.h"
#include "host/contextified.h"
#include "host/detachable_logger.h"
#include "host/manager.h"
#include "orvane/app.h"
#include "storage/inbox_handler.h"
#include "subservice/not_signed_in.h"

namespace orvane {

// What the mail and the voicemail service have in common. Each has a host of its own, but works for
// a user whom another entry object has signed in, and borrows that user's GlobalContext, device
// key, Manager and worker pool.
//
// It is created, then initialised with a host, then authenticated; only then does it take requests.
// Uninitialising makes it a created one again, and must precede its destruction and that of
// anything it borrows. These transitions are for the main thread, the rest for any.
class SubService : public sigchain_inbox::INotificationHandler,
                   public Contextified,
                   public LabelingLogger,
                   public std::enable_shared_from_this<SubService> {
 public:
  // For the creator. They throw ClientException once the service is initialised. Without a
  // provider, contexts carry no device key.
  void SetGlobalContext(GlobalContext* gctx);
  void SetDeviceKeyProvider(DeviceKeyProvider* provider);
  // Takes the place of the host's log until the service is uninitialised.
  void setLogger(std::unique_ptr<ILogger>&& logger);

  // Authenticates on the calling thread and tells the host nothing. May be repeated.
  Status InitUserPersistentAuthSync(const ContextPtr& ctx,
                                    const InitUserPersistentAuthOptions& options);

  bool isInited() const;
  bool isInitedAndAuthed() const;

  // A fresh context of this service's source application.
  ContextPtr mainThreadCtx() const;

  // Logs the error and hands it to the host.
  void reportErr(const ContextPtr& ctx, const ErrorDesc& error) const noexcept;

  sigchain_inbox::HandlerType GetSigchainInboxHandlerType() const override;
  // Declined unless signed in: the inbox tells it again at the next sign-in.
  bool OnSigchainInboxDeviceApproved(const ContextPtr& ctx, uint64_t seqno,
                                     bool approved_by_backup_key) override;

 protected:
  // How a service identifies itself and words its refusals.
  struct Profile {
    SourceApplication source_app;
    sigchain_inbox::HandlerType handler_type;
    const char* log_prefix;
    const char* init_name;            // Of the operation that calls `initialize`.
    const char* init_failure_prefix;  // Logged in front of what that has thrown.
    const char* late_logger_text;
    ExtCode misuse_code;  // Of SetGlobalContext and setLogger when they come too late.
  };

  static constexpr char kServiceNotSignedIn[] =
      "InitUserPersistentAuth must first be called on the Service";

  explicit SubService(const Profile& profile) : profile_(profile) {}

  // `app` may be null, which is refused, as is a call from inside `uninitialize`. `register_host`
  // hands it to the Manager.
  Status initialize(IAppCommon* app, const std::function<void(Manager&)>& register_host);
  // Cancels and awaits this service's jobs, and delivers the queued answers before the host goes.
  // The host may let go of the service from one of them: one owned by a shared_ptr lives until
  // this returns, and one that is a member of another must be kept by its owner.
  void uninitialize(const std::function<void(Manager&)>& unregister_host);

  // Applies a setting under the lock, or throws because the service is initialised.
  void configure(const char* operation, ExtCode code, const std::function<void()>& apply);

  void withdrawAuthentication();
  // Queues the answer to InitUserPersistentAuth, if there is a host.
  void reportAuthentication(const ContextPtr& ctx, const std::string& access_token,
                            const std::string& server_address, const Status& outcome) const;
  bool isAuthenticatedAs(const UserID& uid) const;
  // Empty unless the service is initialised.
  std::string userIdIfInited() const;
  // Whether answers can be delivered. While this is false, the GlobalContext may be gone.
  bool hasHost(const ContextPtr& ctx) const { return attached_ && ManagerIsUsable(ctx); }

  // The frame of an asynchronous request. Without a host, nothing happens. `refuse` is called at
  // once, with a main-thread context and no lock held, if the service is not authenticated or has
  // no pool; otherwise `work` is queued.
  using Refusal = std::function<void(const ContextPtr&, const ErrorDesc&)>;
  void dispatch(const char* name, ContextFunction work, const Refusal& refuse) const;

  // The same for a request with exactly one answer: an `AnswerTask` made of `ids` and of what
  // `body(worker context)` returns or throws. The body must own whatever it uses of the arguments.
  template <typename AnswerTask, typename Body, typename... Ids>
  void runAsync(const char* name, Body body, const Ids&... ids) const {
    dispatch(
        name,
        [this, name, body = std::move(body), ids...](const ContextPtr& ctx) {
          auto outcome = invokeWithErrorCapture(name, body, ctx);
          if (outcome.IsError()) onAsyncCallError(GCtx(), ctx, outcome.GetError().get_error_code());
          GetManager()->PushNewTask<AnswerTask>(ctx, ids..., std::move(outcome));
        },
        [&](const ContextPtr& ctx, const ErrorDesc& error) {
          GetManager()->PushOrRunNewTask<AnswerTask>(ctx, ids..., error);
        });
  }

  // The frame of a request that is answered by its return value.
  template <typename Body>
  auto runSync(const char* name, const Body& body) const
      -> decltype(invokeWithErrorCapture(name, body)) {
    if (!isInitedAndAuthed()) return NotSignedIn();
    return invokeWithErrorCapture(name, body);
  }

 private:
  // The outcome of authenticating while the user is not signed in. Throwing it instead also
  // withdraws an earlier authentication.
  virtual ErrorDesc refuseUserNotSignedIn() const = 0;
  // Makes what requests need. It runs again after a withdrawn authentication.
  virtual void setUpUser(const InitUserPersistentAuthOptions& options) = 0;
  // Part of `uninitialize`, once no job is left and before the queued answers are delivered.
  virtual void onJobsStopped(const ContextPtr&) {}

  Status checkCanInitialize(const IAppCommon* app) const;
  void attachLog(IAppCommon* app);
  void detachLog();
  void authenticate(const ContextPtr& ctx, const InitUserPersistentAuthOptions& options);
  ContextPtr asOwnContext(const ContextPtr& ctx) const;
  void stopWork(const ContextPtr& ctx);

  const Profile profile_;
  std::atomic<DeviceKeyProvider*> device_key_provider_ = nullptr;
  // Outlives the host's log, for the components that have borrowed it through the GlobalContext.
  DetachableLogger logger_;

  // The host is called under it only with log lines.
  mutable std::mutex init_mutex_;
  bool inited_ = false;
  bool authed_ = false;

  // The Manager knows our host. This outlasts `inited_` while the last answers are delivered.
  std::atomic<bool> attached_ = false;
  // The inbox knows us. This outlasts a withdrawn authentication.
  std::atomic<bool> registered_ = false;
};

}  // namespace orvane
