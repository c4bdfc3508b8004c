#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/background_task.h"
#include "core/logging.h"
#include "device/device_secret_storage.h"
#include "device/global_context_with_device_key.h"
#include "device/phase2_device_key_poster.h"
#include "host/contextified.h"
#include "host/detachable_logger.h"
#include "net/curly.h"
#include "session/service_handler.h"
#include "storage/inbox_handler.h"

namespace orvane {

class IAppCommon;

// Set on the context of work that a sign-in has started.
inline constexpr char kInitializationFlow[] = "is_initialization_flow";

// The arguments of InitUserPersistentAuth that its answer repeats.
struct SignInRequest {
  UserID uid;
  std::string hardware_id;
  std::string access_token;
  std::string server_address;
};

// The base of the two entry objects that sign a user in on a device of a sigchain: the Service and
// the escrow service. It owns what Init builds, offers the steps of Init, sign-in and Uninit that
// they have in common, and turns the events of the sigchain inbox into notices for the host.
//
// The runtime is replaced only on the main thread and while no worker runs. Those two may therefore
// use it without a lock; any other thread only while it holds `init_mutex_` and finds `inited_`
// set.
class IServiceBase : public sigchain_inbox::INotificationHandler,
                     public Contextified,
                     public LabelingLogger {
 public:
  using CurlyFactory = std::function<std::unique_ptr<ICurly>(ILogger*)>;

  IServiceBase(SourceApplication app, sigchain_inbox::HandlerType handler_type)
      : src_app_type_(app), handler_type_(handler_type) {}

  bool isInited() const;
  bool isInitedAndAuthed() const;
  // For the holder of `init_mutex_`.
  bool isInitedAndAuthedLocked() const;
  SourceApplication getSrcAppType() const { return src_app_type_; }

  // Fresh contexts, with the device key if one is loaded. They take no lock.
  ContextPtr mainThreadCtx() const;
  ContextPtr workerThreadCtx() const;
  ContextPtr anyThreadCtx() const;
  // Throws ClientException (kNoDeviceKey) if none is loaded.
  ContextPtr cloneWithCurrentDeviceKey(const ContextPtr& ctx) const;

  // Takes the place of the host's OnOrvaneLog from the next Init to its Uninit. Throws after Init.
  void SetLog(std::unique_ptr<ILogger>&& logger);
  // The transport of the key-server clients that are made from now on. Throws before Init.
  void SetCurly(const CurlyFactory& factory);

  // Null before the first Init.
  GlobalContextWithDeviceKey* GetUserContext() const;
  // These are for after Init.
  DeviceKeyProvider& GetDeviceKeyProvider() const { return *runtime().user.GetDeviceKeyProvider(); }
  LocalDeviceSecretStorageCache& GetDeviceKeyCache() const { return runtime().device_key_cache; }
  ICurly* GetCurly() const { return runtime().transports.back().get(); }
  ServiceHandler* GetServiceHandler() const { return runtime().service_handler.get(); }
  std::string GetDBPath() const { return data_dir_; }

  // Events are declined unless the user is signed in: the inbox tells them again at the next
  // sign-in.
  sigchain_inbox::HandlerType GetSigchainInboxHandlerType() const override { return handler_type_; }
  void OnSigchainInboxUserSeqnoChanged(uint64_t seqno) override;
  bool OnSigchainInboxDeviceApproved(const ContextPtr& ctx, uint64_t seqno,
                                     bool approved_by_backup_key) override;
  void OnSigchainInboxDismissed(const ContextPtr& ctx, uint64_t seqno) override;

 protected:
  using BackgroundTasks = background_task::BackgroundTaskManager;
  using SavedInbox = std::optional<client::SecretStoreSigchainInboxState>;

  // What one Init builds. Each member may use those above it for as long as it lives, so whoever
  // shares the runtime can use its GlobalContext even after the next Init.
  struct Runtime {
    explicit Runtime(std::unique_ptr<ILogger> sink) : logger(std::move(sink)) {}

    DetachableLogger logger;
    std::shared_ptr<Manager> manager;
    // The last is the current one. A key-server client may still use an earlier one.
    std::vector<std::unique_ptr<ICurly>> transports;
    Curly::ResponseCallback web_service_response_callback;
    LocalDeviceSecretStorageCache device_key_cache;
    GlobalContextWithDeviceKey user;
    std::unique_ptr<ServiceHandler> service_handler;
    // Made by the sign-in. Guarded by `init_mutex_`.
    std::shared_ptr<BackgroundTasks> background_tasks;
    // The host has been told that this device is revoked.
    std::atomic<bool> logged_out = false;
  };

  Runtime& runtime() const { return *gsl::not_null(runtime_.get()); }
  std::shared_ptr<Runtime> shareRuntime() const { return runtime_; }

  // Init, on the main thread.

  // Replaces the runtime with one that has the Manager, the logger, the transport and the registry.
  // Takes no lock.
  void buildRuntime(std::shared_ptr<Manager> manager, IAppCommon* app, std::string log_prefix);
  // The device-key poster, telemetry, the server keys and the instrumenter. `sentinel_dir` may be
  // empty.
  void installDeviceComponents(const ContextPtr& ctx, const std::string& sentinel_dir);
  // Logs the build and admits the host's calls, unless an end was asked for since beginInit.
  void markInited(const ContextPtr& ctx);
  // Main thread. Between the two, an Uninit finds nothing admitted yet: markUninited records the
  // end that it asked for, and finishInit tells Init, which is to end what it built.
  void beginInit();
  bool finishInit();
  bool initUnderWay() const;

  // Sign-in.

  // Main thread. Whether to go on; if not, the host has been answered where that is possible.
  bool admitSignIn(const ContextPtr& ctx, const SignInRequest& request);
  void answerSignIn(const ContextPtr& ctx, const SignInRequest& request, const Status& outcome);
  // Throws if the GlobalContext has a poster of another kind.
  Phase2LocalDeviceKeyPoster& phase2Poster() const;
  // On a worker, once the device key is loaded: puts it into `ctx`, opens the database and makes
  // the loaders, the user actor, the inbox and the background tasks with the cache eviction.
  void installUserComponents(const ContextPtr& ctx, const SavedInbox& saved_inbox);
  // Admits the user's operations and starts listening to the inbox. If it throws, neither.
  void markAuthed(const ContextPtr& ctx);

  // While signed in.

  // Queues `job` on the pool. Unlike the pool, it throws when the job is refused.
  void pushJob(const ContextPtr& ctx, ContextFunction job) const;
  // pushJob for a job that is to run under `worker_ctx` itself: a fresh worker context that nobody
  // else holds. It saves making one context only to copy it into another.
  void pushJobUnder(const ContextPtr& worker_ctx, ContextFunction job) const;
  // Any thread.
  void deliverWebServiceResponse(const std::string& response) const;
  // Null before the sign-in has made them.
  std::shared_ptr<BackgroundTasks> backgroundTasks() const;
  // Registers the MerkleRefreshTask unless that has been done. Not for two threads at once.
  void ensureMerkleRefreshTask(const ContextPtr& ctx) const;
  // Does nothing until the task is registered.
  void triggerMerkleRefresh(const ContextPtr& ctx) const;
  // For a notice: a task picks its host by the source application, and the event may have come up
  // in work for mail or voicemail.
  ContextPtr cloneForOwnHost(const ContextPtr& ctx) const;
  // Tells the host that this device is revoked.
  void notifyLogout(const ContextPtr& ctx) const;

  // Uninit, on the main thread.

  // Stops admitting the host's calls. False if that had been done, or if nothing has been admitted
  // yet; during an Init, the end is then recorded for finishInit.
  bool markUninited();
  // Logs what `step` throws, so that a failure does not keep the later steps from running.
  void runUninitStep(const ContextPtr& ctx, const std::function<void()>& step) const;
  // The last step, for when the workers have stopped: shuts the registry, the GlobalContext and the
  // Manager down and lets go of the host. With `deliver_queued`, whatever is queued for the host,
  // such as the answers of the work that was cancelled, is delivered before the Manager's shutdown,
  // which would drop it. The host's last callbacks may call Init or destroy this object, so touch
  // no member afterwards.
  void shutDownRuntime(const ContextPtr& ctx, bool deliver_queued = false);
  // The same for `ending`, which the host may have replaced by an Init since it was taken.
  void shutDownRuntime(const ContextPtr& ctx, std::shared_ptr<Runtime> ending,
                       bool deliver_queued) const;

  // Never held while the host or the inbox is called.
  mutable std::mutex init_mutex_;
  bool inited_ = false;
  bool init_under_way_ = false;
  bool end_asked_during_init_ = false;
  // Held by a sign-in's worker job from start to end. Taken before `init_mutex_`.
  mutable std::mutex user_mutex_;
  std::string data_dir_;

 private:
  void serializeSigchainInboxInWorker() const;
  void saveSigchainInbox(const ContextPtr& ctx) const;

  const SourceApplication src_app_type_;
  const sigchain_inbox::HandlerType handler_type_;
  std::unique_ptr<ILogger> next_logger_;
  std::shared_ptr<Runtime> runtime_;
};

}  // namespace orvane
