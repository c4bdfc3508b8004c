/*
 * Binds a service to a host, authenticates it for a user whom another object has signed in, and
 * takes both steps back in order. `init_mutex_` guards `inited_` and `authed_`; the atomics
 * `attached_` and `registered_` track the bonds to the host and the inbox, which can outlast those
 * flags. A request passes through `dispatch` to the worker pool, and answers return to the host
 * through the Manager. The mutex is released before jobs are awaited or the inbox is called, since
 * both may come back to `isInitedAndAuthed`, which locks it again.
 */
#include "subservice/sub_service.h"

#include "core/device_key_provider.h"
#include "core/push_task.h"
#include "db/conn.h"
#include "host/app_logger.h"
#include "host/build_info.h"
#include "storage/sigchain_inbox.h"

namespace orvane {

void SubService::SetGlobalContext(GlobalContext* gctx) {
  configure(__func__, profile_.misuse_code, [&] { SetGCtx(gctx); });
}

void SubService::SetDeviceKeyProvider(DeviceKeyProvider* provider) {
  configure(__func__, ExtCode::kNone, [&] { device_key_provider_ = provider; });
}

void SubService::setLogger(std::unique_ptr<ILogger>&& logger) {
  if (!logger_.Attach(std::move(logger))) {
    ThrowClientException(__func__, ErrorCode::kGeneric, profile_.misuse_code,
                         profile_.late_logger_text);
  }
  SetLogger(&logger_);
}

// `apply` runs with `init_mutex_` held, so no initialisation can slip in between the test and the
// setting. It must not call `isInited` or anything else that takes this mutex, which is not
// recursive.
void SubService::configure(const char* operation, ExtCode code,
                           const std::function<void()>& apply) {
  const std::lock_guard lock(init_mutex_);
  if (inited_) ThrowClientException(operation, ErrorCode::kGeneric, code, "already inited");
  apply();
}

Status SubService::initialize(IAppCommon* app, const std::function<void(Manager&)>& register_host) {
  const char* const name = profile_.init_name;
  const ContextPtr ctx = mainThreadCtx();
  const std::lock_guard lock(init_mutex_);
  if (inited_) {
    OV_LOG_AS(*this, name, ctx, kError, "already inited, returning");
    return kSuccess;
  }
  if (Status allowed = checkCanInitialize(app); allowed.IsError()) return allowed;

  // A failure leaves the host bound to nothing: a later initialisation may be given another host,
  // and this one may be gone by then. The log is bound first, so that it hears the failure.
  const Status outcome = invokeWithErrorCapture(name, [&] {
    attachLog(app);
    GetWorkerPool(ctx)->StartAppType(ctx);
    register_host(*GetManager());
    // Set only once `register_host` has returned. If anything before this throws, the flag is
    // still false, and the failure path below detaches the log again.
    attached_ = true;
    inited_ = true;
  });
  if (outcome.IsError()) {
    OV_LOG_AS(*this, name, ctx, kError, profile_.init_failure_prefix, outcome.GetError().printf());
    if (!attached_) detachLog();
    return outcome;
  }
  OV_LOG_AS(*this, name, ctx, kInfo, g_BUILD_INFO);
  return outcome;
}

// Called with `init_mutex_` held, so it must not lock it. The null test of the GlobalContext has
// to come before the sign-in test, which dereferences it.
Status SubService::checkCanInitialize(const IAppCommon* app) const {
  const auto refusal = [this](const char* reason) {
    return ErrorDesc(ErrorCode::kGeneric, StrCat(profile_.init_name, " ", reason));
  };
  if (app == nullptr) return refusal("app is nullptr");
  // From a callback that Uninit delivers: the Uninit goes on to end what this would start.
  if (attached_) return refusal("Uninit has not finished");
  if (GCtx() == nullptr) return refusal("GlobalContext is not set");
  if (!GCtx()->IsInitedAndAuthed()) return refusal(kServiceNotSignedIn);
  return kSuccess;
}

// The result of `Attach` is ignored: a logger given earlier through `setLogger` keeps its place
// ahead of the host's.
void SubService::attachLog(IAppCommon* app) {
  logger_.Attach(std::make_unique<WexaAppLogger>(app));
  SetLogger(&logger_);
  SetPrefix(profile_.log_prefix);
  if (!GCtx()->HasLog()) GCtx()->SetLog(&logger_);
}

// Leaves a log that another component gave the GlobalContext, just as `attachLog` sets its own
// only where there was none.
void SubService::detachLog() {
  if (GCtx()->HasLog() && GetLog() == &logger_) GCtx()->SetLog(nullptr);
  logger_.Detach();
}

Status SubService::InitUserPersistentAuthSync(const ContextPtr& ctx,
                                              const InitUserPersistentAuthOptions& options) {
  if (!isInited()) return ErrorDesc(ErrorCode::kUninitialized, "initialization not complete");
  try {
    if (!GCtx()->IsInitedAndAuthed()) return refuseUserNotSignedIn();
    // A repeated call skips this, so `setUpUser` does not run again while an authentication
    // stands.
    if (!isInitedAndAuthed()) authenticate(ctx, options);
    return kSuccess;
  } catch (...) {
    // Clears `authed_` but not `registered_`: a later attempt runs `setUpUser` again without
    // registering the handler twice.
    withdrawAuthentication();
    ErrorDesc error = ExceptionToErrorDesc(__func__, std::current_exception());
    OV_LOG_ERROR(ctx, error.printf());
    return error;
  }
}

void SubService::authenticate(const ContextPtr& ctx, const InitUserPersistentAuthOptions& options) {
  // Comes before `authed_` is set, because from then on requests are let through and use what this
  // makes.
  setUpUser(options);
  {
    // Before registering, as the inbox tells a new handler at once what it has missed.
    const std::lock_guard lock(init_mutex_);
    authed_ = true;
  }
  if (registered_ || !GCtx()->HasSigchainInbox()) return;
  const ContextPtr own_ctx = asOwnContext(ctx);
  if (const DeviceKeyProvider* provider = device_key_provider_) {
    own_ctx->SetDeviceKeyAllowNone(provider->GetDeviceKeyAllowNone());
  }
  GCtx()->GetSigchainInbox()->RegisterHandler(own_ctx, *this);
  // Stays false if registering throws, so that the next attempt registers.
  registered_ = true;
}

void SubService::withdrawAuthentication() {
  const std::lock_guard lock(init_mutex_);
  authed_ = false;
}

void SubService::reportAuthentication(const ContextPtr& ctx, const std::string& access_token,
                                      const std::string& server_address,
                                      const Status& outcome) const {
  if (!hasHost(ctx)) return;
  GetManager()->PushNewTask<OnInitUserPersistentAuthTask>(
      ctx, GCtx()->GetUID(), GCtx()->GetHardwareID(), access_token, server_address,
      !outcome.IsError(), outcome.IsError() ? outcome.GetError().get_error_msg() : "");
}

void SubService::uninitialize(const std::function<void(Manager&)>& unregister_host) {
  // Null in the release of the last pointer, which outlasts the call.
  const std::shared_ptr<SubService> keep_alive = weak_from_this().lock();
  {
    const std::lock_guard lock(init_mutex_);
    // Of two calls, only the first finds true here and goes on. Clearing the flag before the jobs
    // are stopped makes `runSync` refuse new requests meanwhile.
    if (!std::exchange(inited_, false)) return;
    authed_ = false;
  }
  const ContextPtr ctx = mainThreadCtx();
  // A failure is captured and logged, so that the log and the host are released even then.
  const Status stopped = invokeWithErrorCapture("Uninit", [&] { stopWork(ctx); });
  if (stopped.IsError()) OV_LOG_AS(*this, "Uninit", ctx, kError, stopped.GetError().printf());
  detachLog();
  attached_ = false;
  unregister_host(*GetManager());
}

void SubService::stopWork(const ContextPtr& ctx) {
  GlobalContext& gctx = *GCtx();
  const db::ScopedNoBusyWait no_busy_wait(gctx.HasDBConn() ? gctx.GetDBConn() : nullptr);
  if (WorkerThreadPool* pool = gctx.GetWorkerPoolOrNull()) pool->StopAppType(ctx);
  onJobsStopped(ctx);
  // Only a service that has been authenticated has registered.
  if (registered_.exchange(false) && gctx.HasSigchainInbox()) {
    gctx.GetSigchainInbox()->DeregisterHandler(ctx, *this);
  }
  // Has to follow the stopping of the pool: jobs queue their answers as they end, and this is
  // their last delivery before the host is unregistered.
  GetManager()->ExecuteQueue(ctx, /*flush=*/false);
  SetSuffix("");
}

bool SubService::isInited() const {
  const std::lock_guard lock(init_mutex_);
  return inited_;
}

bool SubService::isInitedAndAuthed() const {
  const std::lock_guard lock(init_mutex_);
  return inited_ && authed_;
}

bool SubService::isAuthenticatedAs(const UserID& uid) const {
  return isInitedAndAuthed() && GCtx()->GetUID() == uid;
}

std::string SubService::userIdIfInited() const { return isInited() ? GCtx()->GetUID().str() : ""; }

ContextPtr SubService::mainThreadCtx() const {
  // Read once into a local, so that the pointer tested is the one used even if it is replaced
  // meanwhile.
  const DeviceKeyProvider* provider = device_key_provider_;
  return provider ? provider->MainCtxAllowNoDeviceKey(profile_.source_app)
                  : Context::NewMainThreadContext(profile_.source_app);
}

ContextPtr SubService::asOwnContext(const ContextPtr& ctx) const {
  ContextPtr own_ctx = ctx->Clone();
  own_ctx->SetSrcApp(profile_.source_app);
  return own_ctx;
}

void SubService::dispatch(const char* name, ContextFunction work, const Refusal& refuse) const {
  // Tested before a context is made, since the device key provider that `mainThreadCtx` uses is
  // borrowed and may be gone once the service is detached.
  if (!attached_) return;
  const ContextPtr ctx = mainThreadCtx();
  if (!hasHost(ctx)) return;
  // A refusal of the pool is in the task's future, which no one else awaits.
  const Status queued =
      runSync(name, [&] { PushTaskOrThrow(*GetWorkerPool(ctx), ctx, std::move(work)); });
  if (queued.IsError()) refuse(ctx, queued.GetError());
}

void SubService::reportErr(const ContextPtr& ctx, const ErrorDesc& error) const noexcept {
  try {
    OV_LOG_ERROR(ctx, error.printf());
    GetManager()->PushOrRunNewTask<OnOrvaneErrorTask>(ctx, error);
  } catch (...) {  // NOLINT(bugprone-empty-catch): see below
    // There is nobody left to tell.
  }
}

sigchain_inbox::HandlerType SubService::GetSigchainInboxHandlerType() const {
  return profile_.handler_type;
}

// Queued even on the main thread, since the inbox is locked and the host may call back in.
bool SubService::OnSigchainInboxDeviceApproved(const ContextPtr& ctx, uint64_t, bool) {
  if (!isInitedAndAuthed()) return false;
  GetManager()->PushNewTask<NotifyDeviceApprovedTask>(asOwnContext(ctx));
  return true;
}

}  // namespace orvane
