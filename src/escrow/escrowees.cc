#include "escrow/escrowees.h"

#include <chrono>
#include <utility>

#include "core/exceptions.h"
#include "core/proto_values.h"
#include "core/timed_dispatch.h"
#include "mail/finder/entity_info_cache.h"
#include "storage/user_loader.h"
#include "user/user_actor.h"

namespace orvane {
namespace {

constexpr std::chrono::minutes kCleanupPeriod{5};
// As the registry's: an instance made anew is made on a runtime made from the chain as it is then.
constexpr int kInstanceAttempts = 3;

GlobalContext::MapKey KeyOf(const ServiceHandler::UCtxPtr& lease) {
  return GlobalContext::GetMapKey(lease.GetGlobalContext()->GetUID());
}

}  // namespace

Escrowees::Escrowees(GlobalContext* admin, std::shared_ptr<ServiceHandler> runtimes,
                     std::shared_ptr<const EscrowHost> host, const LabelingLogger& logger)
    : Contextified(admin),
      LabelingLogger(logger),
      runtimes_(std::move(runtimes)),
      host_(std::move(host)),
      manager_(GetManager()->weak_from_this()),
      app_proxy_(std::make_shared<EscrowServiceAppCommonProxy>(host_)) {}

Escrowees::Acting Escrowees::ActAs(const ContextPtr& ctx, const UserID& uid) {
  ServiceHandler::UCtxPtr lease = leaseOf(ctx, uid, app_proxy_).GetResultOrRethrow();
  const ContextPtr escrowee_ctx = ctx->CloneWithDeviceKey(lease.GetDeviceKeyProvider());
  escrowee_ctx->SetSrcApp(SourceApplication::OV_SERVICE);
  // No key maintenance runs here, so an earlier grant's rotation is made up by the next action.
  try {
    UserActor(lease.GetGlobalContext())
        .MakeUpOwedRotationFromEscrowDevice(escrowee_ctx, ctx->GetDeviceKey());
  } catch (const std::exception& failure) {
    OV_LOG_ERROR(ctx, "the owed rotation of the per-user key of ", uid,
                 " is left for the next action: ", failure.what());
  }
  return {std::move(lease), escrowee_ctx};
}

void Escrowees::RequireAddressOf(const ContextPtr& ctx, const UserID& uid,
                                 const NormalizedWmailAddress& address) const {
  GCtx()->GetUserLoader()->LoadUser(ctx, LoadUserArg(uid).AddRequiredEmail(address));
}

// Consent. A runtime or instance that exists was let in by a consent that may have been withdrawn
// since, so each new request asks again. A withdrawal ends all that the administrator holds of the
// user: the instances with their sessions, and then the runtime.

// The administrator's own runtime is no escrowee's: acting as them would review, recover or grant
// on the administrator's chain, and ending an instance there would stop the Service's own mail or
// voicemail, whose pool it works on.
ErrorOrResult<ServiceHandler::UCtxPtr> Escrowees::leaseOf(
    const ContextPtr& ctx, const UserID& uid, const std::shared_ptr<IAppCommon>& proxy) {
  if (uid == GCtx()->GetUID()) {
    return ErrorDesc(ErrorCode::kEscrowAccessDenied,
                     "ea cannot access user: the administrator is not an escrowee");
  }
  ErrorOrResult<ServiceHandler::UCtxPtr> lease = runtimes_->GetOrCreateGlobalContextAsEA(
      ctx, uid, proxy, [&](const ServiceHandler::UCtxPtr& retired) { endReplaced(ctx, retired); });
  if (lease.IsError() && lease.GetError().get_error_code() == ErrorCode::kEscrowAccessDenied) {
    endWithdrawn(ctx, uid, lease.GetError());
  }
  return lease;
}

template <typename Handle>
ErrorOrResult<Handle> Escrowees::admitted(const ContextPtr& ctx,
                                          const std::function<ErrorOrResult<Handle>()>& get) {
  ErrorDesc replaced_again(
      ErrorCode::kGeneric,
      "the escrow device changed again while its instances were being made anew");
  for (int attempt = 0; attempt < kInstanceAttempts; ++attempt) {
    ErrorOrResult<Handle> instance = get();
    if (instance.IsError()) return instance;
    const UserID uid = instance.GetResult().Owner();
    const ServiceHandler::UCtxPtr lease = instance.GetResult().Lease();
    const ErrorOrResult<bool> current = invokeWithErrorCapture(
        __func__, [&] { return runtimes_->ActsAsActiveEscrowDevice(ctx, lease); });
    if (!current.IsError() && current.GetResult()) return instance;
    // The instance is let go of first, so that the clean-up finds it unused.
    instance = current.IsError() ? current.GetError() : replaced_again;
    if (current.IsError()) {
      if (current.GetError().get_error_code() == ErrorCode::kEscrowAccessDenied) {
        endWithdrawn(ctx, uid, current.GetError());
      }
      return current.GetError();
    }
    // Made anew on the next turn, on a runtime made anew from the chain.
    OV_LOG_INFO(ctx, "the escrow device of ", uid, " has changed: its instances are made anew");
    runtimes_->Retire(lease);
    const Status ended = invokeWithErrorCapture(__func__, [&] { endReplaced(ctx, lease); });
    if (ended.IsError()) return ended.GetError();
  }
  return replaced_again;
}

void Escrowees::EndReplaced(const ContextPtr& ctx, const Acting& escrowee) noexcept {
  const UserID uid = escrowee.gctx()->GetUID();
  try {
    runtimes_->Retire(escrowee.lease);
    endReplaced(ctx, escrowee.lease);
  } catch (...) {
    try {
      OV_LOG_ERROR(ctx, "the runtime of ", uid, " after its new escrow device key is left for ",
                   "the next request: ", GetExceptionMessage(std::current_exception()));
    } catch (...) {  // NOLINT(bugprone-empty-catch): a log that throws has been told enough
    }
  }
}

void Escrowees::endReplaced(const ContextPtr& ctx, const ServiceHandler::UCtxPtr& retired) {
  const GlobalContext* const runtime = retired.GetGlobalContext();
  {
    const std::lock_guard lock(retained_contexts_mutex_);
    std::erase_if(retained_contexts_,
                  [&](const auto& held) { return held.second.GetGlobalContext() == runtime; });
  }
  const ErrorDesc why(ErrorCode::kDeviceKeyRotated,
                      "the escrow device of this user has been replaced, or given a new key, since "
                      "this was opened: open it again");
  // The lease keeps the runtime, and so its address, until the instances on it have ended.
  LambdaTask<Status>::RunSync(*GetManager(), ctx,
                              [weak = weak_from_this(), retired, why]() -> Status {
                                const auto self = weak.lock();
                                if (!self) return kSuccess;
                                self->wmail_->EndOn(retired.GetGlobalContext(), why);
                                self->voicemail_->EndOn(retired.GetGlobalContext(), why);
                                return kSuccess;
                              });
  dispatchAppCleanup(ctx);
}

void Escrowees::endWithdrawn(const ContextPtr& ctx, const UserID& uid, const ErrorDesc& why) {
  {
    const std::lock_guard lock(retained_contexts_mutex_);
    retained_contexts_.erase(GlobalContext::GetMapKey(uid));
  }
  GetManager()->PostToMainThread(ctx,
                                 [weak = weak_from_this(), uid, why](const ContextPtr& main_ctx) {
                                   const auto self = weak.lock();
                                   if (!self) return;
                                   self->wmail_->EndOf(uid, why);
                                   self->voicemail_->EndOf(uid, why);
                                   self->appCleanup(main_ctx);
                                 });
}

// Instances.

ErrorOrResult<WmailInstances::Handle> Escrowees::getOrCreateWmail(const ContextPtr& ctx,
                                                                  const std::string& email) {
  const char* const name = __func__;
  return admitted<WmailInstances::Handle>(ctx, [&] {
    return invokeWithErrorCapture(name, [&] {
      const NormalizedWmailAddress address(email);
      // Checked for each request, as the address may have moved to another user.
      const UserID uid =
          FromProto(GCtx()->GetEntityInfoCache()->EmailToEntityInfo(ctx, address).response.uid());
      RequireAddressOf(ctx, uid, address);
      return wmail_->GetOrCreate(ctx, uid, [&] { return draftWmail(ctx, uid, address); });
    });
  });
}

ErrorOrResult<VoicemailInstances::Handle> Escrowees::getOrCreateVoicemail(const ContextPtr& ctx,
                                                                          const UserID& uid) {
  const char* const name = __func__;
  return admitted<VoicemailInstances::Handle>(ctx, [&] {
    return invokeWithErrorCapture(name, [&] {
      return voicemail_->GetOrCreate(ctx, uid, [&] { return draftVoicemail(ctx, uid); });
    });
  });
}

// Signed in with the address that first asked for it.
ErrorOrResult<WmailInstances::Draft> Escrowees::draftWmail(const ContextPtr& ctx, const UserID& uid,
                                                           const NormalizedWmailAddress& address) {
  const auto proxy = std::make_shared<EscrowServiceWmailAppProxy>(host_, wmail_, uid);
  const auto lease = leaseOf(ctx, uid, proxy);
  if (lease.IsError()) return lease.GetError();

  const auto entry = std::make_shared<EscrowedWmail>(lease.GetResult(), proxy);
  entry->NotifyWhenIdle(idleNotice());
  // Every instance numbers from the process's one, so that a mail session's id names one session
  // among all escrowees, and of no later run.
  entry->service.SetSessionIDGenerator(wmail::SessionIDGenerator::ForProcess());
  const auto start = [ctx, proxy, address](wmail::Wmail& mail) {
    if (Status inited = mail.InitV2(proxy.get()); inited.IsError()) return inited;
    InitUserPersistentAuthOptions options;
    options.email = address.str();
    return mail.InitUserPersistentAuthSync(ctx, options);
  };
  return WmailInstances::Draft{entry, start};
}

ErrorOrResult<VoicemailInstances::Draft> Escrowees::draftVoicemail(const ContextPtr& ctx,
                                                                   const UserID& uid) {
  const auto proxy = std::make_shared<EscrowServiceVoicemailAppProxy>(host_, voicemail_, uid);
  const auto lease = leaseOf(ctx, uid, proxy);
  if (lease.IsError()) return lease.GetError();

  const auto start = [ctx, proxy](voicemail::Voicemail& voicemail) {
    if (Status inited = voicemail.Init(proxy.get()); inited.IsError()) return inited;
    return voicemail.InitUserPersistentAuthSync(ctx, {});
  };
  const auto entry = std::make_shared<EscrowedVoicemail>(lease.GetResult(), proxy);
  entry->NotifyWhenIdle(idleNotice());
  return VoicemailInstances::Draft{entry, start};
}

// Retained runtimes.

void Escrowees::RetainGCtxForCommand(const ServiceHandler::UCtxPtr& lease) {
  const std::lock_guard lock(retained_contexts_mutex_);
  retained_contexts_.emplace(KeyOf(lease), lease);
}

void Escrowees::ReleaseGCtxForCommand(const ContextPtr& ctx, const UserID& uid) noexcept {
  try {
    {
      const std::lock_guard lock(retained_contexts_mutex_);
      // Every hold on the user's runtime: a confirmation cannot tell which prompt it answers, and a
      // later confirmation loads the runtime again.
      retained_contexts_.erase(GlobalContext::GetMapKey(uid));
    }
    dispatchAppCleanup(ctx);
  } catch (...) {
    try {
      OV_LOG_ERROR(ctx, "the runtime of ", uid, " is left for the next clean-up: ",
                   GetExceptionMessage(std::current_exception()));
    } catch (...) {  // NOLINT(bugprone-empty-catch): a log that throws has been told enough
    }
  }
}

// Clean-up.

// A check made when a session closes or a request ends may find the runtime or the instance still
// held on another thread, a moment before it is let go of. The notice comes when it is.
void Escrowees::CleanUpWhenIdle() { runtimes_->NotifyWhenIdle(idleNotice()); }

std::function<void()> Escrowees::idleNotice() {
  return [weak = weak_from_this(), manager = manager_] {
    try {
      const std::shared_ptr<Manager> posting = manager.lock();
      if (!posting) return;
      posting->PostToMainThread(Context::NewMainThreadContext(SourceApplication::OV_ESCROW_SERVICE),
                                [weak](const ContextPtr& main_ctx) {
                                  if (const auto self = weak.lock()) self->appCleanup(main_ctx);
                                });
    } catch (...) {  // NOLINT(bugprone-empty-catch): see below
      // The thread that let go may be in a destructor; the periodic clean-up still comes.
    }
  };
}

void Escrowees::scheduleAppCleanup(const ContextPtr& ctx) {
  const auto run = [weak = weak_from_this()](const ContextPtr& worker_ctx) {
    if (const auto self = weak.lock()) self->runAppCleanup(worker_ctx);
  };
  GCtx()->GetTimedDispatch()->ScheduleTask(ctx, run, kCleanupPeriod);
}

void Escrowees::runAppCleanup(const ContextPtr& ctx) {
  if (host_->app() == nullptr) return;
  dispatchAppCleanup(ctx);
  scheduleAppCleanup(ctx);
}

void Escrowees::dispatchAppCleanup(const ContextPtr& ctx) {
  if (!needsAppCleanup()) return;
  GetManager()->PostToMainThread(ctx, [weak = weak_from_this()](const ContextPtr& main_ctx) {
    if (const auto self = weak.lock()) self->appCleanup(main_ctx);
  });
}

bool Escrowees::needsAppCleanup() const {
  return wmail_->HasIdle() || voicemail_->HasIdle() || runtimes_->NeedsGCtxCleanup();
}

void Escrowees::appCleanup(const ContextPtr& ctx) {
  OV_REQUIRE_MAIN_THREAD(ctx);
  try {
    wmail_->EndIdle();
    voicemail_->EndIdle();
    runtimes_->GCtxCleanup(ctx);
  } catch (const std::exception& e) {
    OV_LOG_ERROR(ctx, "Service: error inside appCleanup(): ", e.what());
  }
}

void Escrowees::EndAll() {
  runtimes_->NotifyWhenIdle(nullptr);
  wmail_->EndAll();
  voicemail_->EndAll();
  const std::lock_guard lock(retained_contexts_mutex_);
  retained_contexts_.clear();
}

}  // namespace orvane
