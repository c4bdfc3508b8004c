#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "core/worker_thread_pool.h"
#include "device/global_context_with_device_key.h"
#include "orvane/errors.h"
#include "proto/client/fwd.h"
#include "session/use_counted.h"

namespace orvane {

class IAppCommon;
class IServiceBase;

// The users for whom an entry object acts besides its own: for an escrow administrator, the
// escrowees. Each has a whole runtime, which is made on first use and kept while somebody holds a
// lease on it. Thread-safe.
class ServiceHandler : public LabelingLogger {
 public:
  // One user's runtime. Each member may use those above it; all but `user` are for escrowees only.
  struct UseCountedGCtx : UseCounted {
    std::shared_ptr<IAppCommon> app;
    std::shared_ptr<Manager> manager;
    std::unique_ptr<ILogger> logger;
    std::unique_ptr<WorkerThreadPool> worker_pool;
    GlobalContextWithDeviceKey user;
  };

  // A lease. It keeps GCtxCleanup from the runtime. Uninit shuts the runtime down all the same, but
  // it is not destroyed under the holder, who may be further up the stack.
  class UCtxPtr {
   public:
    explicit UCtxPtr(const std::shared_ptr<UseCountedGCtx>& entry)
        : user_(&entry->user), entry_(entry), use_(entry.get()) {}
    // On the entry object's own user, whose uses are not counted.
    explicit UCtxPtr(const GlobalContextWithDeviceKey* own) : user_(own) {}

    GlobalContext* GetGlobalContext() const { return user_->GetGlobalContext(); }
    DeviceKeyProvider* GetDeviceKeyProvider() const { return user_->GetDeviceKeyProvider(); }
    const GlobalContextWithDeviceKey& operator*() const { return *user_; }

   private:
    friend class ServiceHandler;

    const GlobalContextWithDeviceKey* user_;
    std::shared_ptr<UseCountedGCtx> entry_;
    UseCountedPtr<UseCountedGCtx> use_;
  };

  // `service` owns the registry, and has its logger by now.
  explicit ServiceHandler(IServiceBase* service);

  // The runtime of the escrowee `uid`, ready for use with the key of their escrow device. `app`
  // becomes the host of a new one. For the administrator's own id it is their own runtime,
  // untouched. One that exists already is handed out only while the escrowee still consents
  // (RequireConsent), and only while it acts as the escrow device that their chain shows active,
  // with its key (ActsAsActiveEscrowDevice): else it is let go of (Retire), `replaced` is called
  // with it, outside this registry's locks, so that whatever else holds it ends, and a runtime is
  // made anew from the chain. Blocks, and wants a worker context with the administrator's device
  // key. A call that fails is taken up by the next where it stopped.
  ErrorOrResult<UCtxPtr> GetOrCreateGlobalContextAsEA(
      const ContextPtr& ctx, const UserID& uid, const std::shared_ptr<IAppCommon>& app,
      const std::function<void(const UCtxPtr& retired)>& replaced = {});

  // Its steps. With a null `app` the user is no escrowee: they get a device key of their own.

  // Throws UnknownUserError.
  UCtxPtr getUserGCtx(const ContextPtr& ctx, const UserID& uid);
  std::optional<UCtxPtr> getUserGCtxNoThrow(const ContextPtr& ctx, const UserID& uid);
  UCtxPtr prepareUserGCtx(const ContextPtr& ctx, const UserID& uid, const std::string& hardware_id,
                          const std::shared_ptr<IAppCommon>& app);
  // Gives the runtime its options, its key-server client and its device-key poster.
  UCtxPtr setInitUserArgs(const ContextPtr& ctx, const client::SetInitUserArgsRPCRequest& request,
                          const std::shared_ptr<IAppCommon>& app);
  // Throws ClientException (kEscrowAccessDenied) unless the escrowee `uid` still consents to this
  // administrator. A cached chain will do while it is recent (LoadUserArg::kRecent); an older one
  // is brought up to date first. Blocks; for a worker.
  void RequireConsent(const ContextPtr& ctx, const UserID& uid) const;
  // Whether the escrowee's runtime acts as the escrow device that their chain shows active now,
  // with its key; throws as RequireConsent does. Blocks; for a worker.
  bool ActsAsActiveEscrowDevice(const ContextPtr& ctx, const UCtxPtr& lease) const;
  // Takes the runtime out of the registry, unless another has taken its place already: the next
  // request for the user makes a new one. It is torn down by the first clean-up that finds it
  // without a lease, or by Uninit.
  void Retire(const UCtxPtr& lease);
  // Loads the device key, and makes the components that the runtime lacks.
  void handleEnsureDeviceKey(const ContextPtr& ctx, const UserID& uid);

  void SetEscroweeGlobalContextsWAKs(const std::string& token);

  // `notice` is called whenever a runtime becomes idle, on the thread that lets go of its last
  // lease, under the rules of UseCounted::NotifyWhenIdle. It serves the runtimes made from now on
  // and those made before; a later call replaces it, and an empty one stops it.
  void NotifyWhenIdle(std::function<void()> notice);

  // Whether some runtime, listed or retired, has no lease.
  bool NeedsGCtxCleanup() const;
  // Main thread. Tears those runtimes down.
  void GCtxCleanup(const ContextPtr& ctx);
  // From now on no statement waits for a locked database.
  void PreUninit(const ContextPtr& ctx);
  // Main thread. Tears all runtimes down.
  void Uninit(const ContextPtr& ctx);

 private:
  using Entries = std::unordered_map<GlobalContext::MapKey, std::shared_ptr<UseCountedGCtx>>;

  // Shared with the runtimes, whose last lease may be let go of after the registry's end.
  struct IdleNotice {
    std::mutex mutex;
    std::function<void()> notice;
  };

  bool isOwner(const UserID& uid) const;
  // The runtime, or the one that it has just retired.
  struct Leased {
    UCtxPtr lease;
    bool retired = false;
  };
  Leased getOrCreateGlobalContextAsEALocked(const ContextPtr& ctx, const UserID& uid,
                                            const std::shared_ptr<IAppCommon>& app);
  std::unique_ptr<UseCountedGCtx> makeEntry(const ContextPtr& ctx, const UserID& uid,
                                            const std::string& hardware_id,
                                            const std::shared_ptr<IAppCommon>& app) const;
  void giveEscroweeItsOwnHost(UseCountedGCtx& entry, const std::shared_ptr<IAppCommon>& app) const;
  void installEscrowPoster(const ContextPtr& ctx, GlobalContext* gctx) const;
  static void tearDown(const ContextPtr& ctx, UseCountedGCtx& entry);

  IServiceBase* const service_;
  // Lets one escrowee be set up at a time. Taken before `mutex_`.
  std::mutex ea_mutex_;
  // Never held while a user is loaded or a runtime is torn down.
  mutable std::mutex mutex_;
  Entries gctxs_;
  // Runtimes that Retire took out of `gctxs_`, until they are torn down.
  std::vector<std::shared_ptr<UseCountedGCtx>> retired_;
  const std::shared_ptr<IdleNotice> idle_notice_ = std::make_shared<IdleNotice>();
};

}  // namespace orvane
