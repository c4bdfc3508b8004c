#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/logging.h"
#include "escrow/app_proxies.h"
#include "host/contextified.h"
#include "mail/service/session_id_generator.h"
#include "session/service_handler.h"

namespace orvane {

// Everything that holds an escrowee's keys between one Init of the escrow service and its Uninit:
// their runtimes, and the mail and voicemail instances on top of those. Each is made on first use
// and ended by the first clean-up that finds it idle, or by the first request after the user has
// withdrawn their consent. Whatever becomes idle has such a clean-up posted at once, by the thread
// that let go of it. Thread-safe, and owned by a shared_ptr.
class Escrowees : public Contextified,
                  public LabelingLogger,
                  public std::enable_shared_from_this<Escrowees> {
 public:
  // An escrowee's runtime, and a context in which to act as their escrow device.
  struct Acting {
    GlobalContext* gctx() const { return lease.GetGlobalContext(); }

    ServiceHandler::UCtxPtr lease;
    ContextPtr ctx;
  };

  // `runtimes` keeps `admin`, the administrator's GlobalContext, alive.
  Escrowees(GlobalContext* admin, std::shared_ptr<ServiceHandler> runtimes,
            std::shared_ptr<const EscrowHost> host, const LabelingLogger& logger);

  // These three block, and want a worker context with the administrator's device key.

  // Throws if the user cannot be reached through escrow.
  Acting ActAs(const ContextPtr& ctx, const UserID& uid);
  // Throws unless the user's own verified chain holds `address`. The key server's answer for an
  // address is only a claim, and acting on it would show or change another user's data.
  void RequireAddressOf(const ContextPtr& ctx, const UserID& uid,
                        const NormalizedWmailAddress& address) const;
  // The instance of the user whose verified chain holds the address: it serves each of their
  // addresses, and is asked with the one that the host names.
  ErrorOrResult<WmailInstances::Handle> getOrCreateWmail(const ContextPtr& ctx,
                                                         const std::string& email);
  ErrorOrResult<VoicemailInstances::Handle> getOrCreateVoicemail(const ContextPtr& ctx,
                                                                 const UserID& uid);

  WmailInstances& wmail() const { return *wmail_; }
  VoicemailInstances& voicemail() const { return *voicemail_; }

  // For an action that may have given the escrow device it acts as a new key: the runtime, which
  // holds the key from before, is retired and what holds it is ended (endReplaced), so that the
  // next request reads with the new key. What fails is logged.
  void EndReplaced(const ContextPtr& ctx, const Acting& escrowee) noexcept;

  // Keeps a runtime from a prompt until its confirmation. Each prompt holds it once.
  void RetainGCtxForCommand(const ServiceHandler::UCtxPtr& lease);
  // Lets go of every hold on the user's runtime, and also when there is none. For a command's end,
  // whatever its outcome: what fails is logged.
  void ReleaseGCtxForCommand(const ContextPtr& ctx, const UserID& uid) noexcept;

  // From now until EndAll, a runtime that becomes idle has the main thread clean up, as does an
  // instance made in that time.
  void CleanUpWhenIdle();
  // Starts the periodic clean-up, which lasts as long as the administrator has a TimedDispatch.
  void scheduleAppCleanup(const ContextPtr& ctx);
  // Has the main thread clean up later, if anything is idle.
  void dispatchAppCleanup(const ContextPtr& ctx);
  // Main thread. Ends what is idle, and logs what fails.
  void appCleanup(const ContextPtr& ctx);
  // Main thread, when the escrow service's jobs have ended. Ends every instance and lets go of
  // every runtime.
  void EndAll();

 private:
  // The runtime of an escrowee, never the administrator's own, through the consent check; a
  // withdrawn consent ends what is held of the user.
  ErrorOrResult<ServiceHandler::UCtxPtr> leaseOf(const ContextPtr& ctx, const UserID& uid,
                                                 const std::shared_ptr<IAppCommon>& proxy);
  // The instance that `get` finds or makes, if its user still consents and its runtime acts as
  // their active escrow device with its key; else that runtime is retired, what holds it is ended
  // (endReplaced), and `get` makes the instance anew.
  template <typename Handle>
  ErrorOrResult<Handle> admitted(const ContextPtr& ctx,
                                 const std::function<ErrorOrResult<Handle>()>& get);
  // For a worker, when the user's runtime `retired` has been retired for a replaced escrow device
  // or key: lets go of every prompt's hold on it, and has the main thread end the instances on it,
  // with their sessions, before it returns, so that a new runtime and new instances can take their
  // place. What is asked of the ended instances afterwards is refused with 20016.
  void endReplaced(const ContextPtr& ctx, const ServiceHandler::UCtxPtr& retired);
  // Has the main thread end the user's instances, sessions and (once unused) runtime. What is
  // asked of those instances afterwards is refused with `why`, the consent check's error.
  void endWithdrawn(const ContextPtr& ctx, const UserID& uid, const ErrorDesc& why);
  ErrorOrResult<WmailInstances::Draft> draftWmail(const ContextPtr& ctx, const UserID& uid,
                                                  const NormalizedWmailAddress& address);
  ErrorOrResult<VoicemailInstances::Draft> draftVoicemail(const ContextPtr& ctx, const UserID& uid);
  void runAppCleanup(const ContextPtr& ctx);
  bool needsAppCleanup() const;
  // Posts a clean-up to the main thread, for any thread and under any lock: it looks at nothing
  // here until it runs.
  std::function<void()> idleNotice();

  const std::shared_ptr<ServiceHandler> runtimes_;
  const std::shared_ptr<const EscrowHost> host_;
  // The administrator's, read once: a notice may come from a thread that Uninit does not wait for.
  const std::weak_ptr<Manager> manager_;
  const std::shared_ptr<IAppCommon> app_proxy_;
  const std::shared_ptr<WmailInstances> wmail_ = std::make_shared<WmailInstances>();
  const std::shared_ptr<VoicemailInstances> voicemail_ = std::make_shared<VoicemailInstances>();

  std::mutex retained_contexts_mutex_;
  // One lease for each prompt that is out.
  std::unordered_multimap<GlobalContext::MapKey, ServiceHandler::UCtxPtr> retained_contexts_;
};

}  // namespace orvane
