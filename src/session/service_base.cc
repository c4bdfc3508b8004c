#include "session/service_base.h"

#include <chrono>
#include <future>
#include <utility>

#include "core/exceptions.h"
#include "core/push_task.h"
#include "core/worker_thread_pool.h"
#include "host/app_logger.h"
#include "host/build_info.h"
#include "host/common_tasks.h"
#include "host/manager.h"
#include "loader/local_sigchain_inbox.h"
#include "net/performance_instrumenter.h"
#include "net/server_keys.h"
#include "net/telemetry.h"
#include "session/cache_eviction_task.h"
#include "session/merkle_refresh_task.h"
#include "session/user_setup.h"
#include "user/user_actor.h"

namespace orvane {
namespace {

void RunAndLogFailure(const LabelingLogger& logger, const ContextPtr& ctx,
                      const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    OV_LOG_AS(logger, "Uninit", ctx, kError, "uninit error: ", e.what());
  }
}

// Every run of a task inherits the flags of the context that registered it. A run that passed for
// part of the sign-in would not tell the host of a revocation whose key it fails to delete.
ContextPtr ForBackgroundTask(const ContextPtr& ctx) {
  ContextPtr clone = ctx->Clone();
  clone->SetBoolValue(kInitializationFlow, false);
  return clone;
}

}  // namespace

bool IServiceBase::isInited() const {
  const std::lock_guard lock(init_mutex_);
  return inited_;
}

bool IServiceBase::isInitedAndAuthed() const {
  const std::lock_guard lock(init_mutex_);
  return isInitedAndAuthedLocked();
}

bool IServiceBase::isInitedAndAuthedLocked() const {
  return inited_ && GCtx()->IsInitedAndAuthed();
}

ContextPtr IServiceBase::mainThreadCtx() const {
  return runtime_ ? GetDeviceKeyProvider().MainCtxAllowNoDeviceKey(src_app_type_)
                  : Context::NewMainThreadContext(src_app_type_);
}

ContextPtr IServiceBase::workerThreadCtx() const {
  return runtime_ ? GetDeviceKeyProvider().WorkerCtxAllowNoDeviceKey(src_app_type_)
                  : Context::NewWorkerThreadContext(src_app_type_);
}

ContextPtr IServiceBase::anyThreadCtx() const {
  return runtime_ ? GetDeviceKeyProvider().AnyCtxAllowNoDeviceKey(src_app_type_)
                  : Context::NewAnyThreadContext(src_app_type_);
}

ContextPtr IServiceBase::cloneWithCurrentDeviceKey(const ContextPtr& ctx) const {
  if (!runtime_) {
    OV_THROW(kNoDeviceKey, kNone, "long term signing key pair not loaded, failed permanently");
  }
  return ctx->CloneWithDeviceKey(&GetDeviceKeyProvider());
}

void IServiceBase::SetLog(std::unique_ptr<ILogger>&& logger) {
  const std::lock_guard lock(init_mutex_);
  if (inited_) OV_THROW(kGeneric, kNone, "too late to set logger");
  next_logger_ = std::move(logger);
}

void IServiceBase::SetCurly(const CurlyFactory& factory) {
  if (!isInited()) OV_THROW(kGeneric, kNone, "must be init first");
  runtime().transports.push_back(factory(GetLog()));
}

GlobalContextWithDeviceKey* IServiceBase::GetUserContext() const {
  return runtime_ ? &runtime_->user : nullptr;
}

// Init.

void IServiceBase::buildRuntime(std::shared_ptr<Manager> manager, IAppCommon* app,
                                std::string log_prefix) {
  if (!next_logger_) next_logger_ = std::make_unique<WexaAppLogger>(app);
  auto fresh = std::make_shared<Runtime>(std::move(next_logger_));
  GlobalContext* const gctx = fresh->user.GetGlobalContext();
  fresh->manager = std::move(manager);
  gctx->setManager(fresh->manager.get());
  gctx->SetLog(&fresh->logger);

  auto curly = std::make_unique<Curly>(g_systemClock, &fresh->logger);
  fresh->web_service_response_callback = curly->Init(app);
  fresh->transports.push_back(std::move(curly));

  SetLogger(&fresh->logger);
  SetPrefix(std::move(log_prefix));
  SetGCtx(gctx);
  runtime_ = std::move(fresh);
  runtime_->service_handler = std::make_unique<ServiceHandler>(this);
}

void IServiceBase::installDeviceComponents(const ContextPtr& ctx, const std::string& sentinel_dir) {
  GlobalContext* const gctx = GCtx();
  gctx->setDeviceKeyPoster(
      std::make_shared<Phase2LocalDeviceKeyPoster>(gctx, GetDeviceKeyCache(), sentinel_dir));
  gctx->setTelemetry(ctx, std::make_shared<Telemetry>(gctx));
  gctx->setServerKeys(std::make_shared<ServerKeys>(gctx));
  gctx->setPerfInstrumenter(std::make_shared<PerformanceInstrumenter>());
}

void IServiceBase::markInited(const ContextPtr& ctx) {
  OV_LOG_AS(*this, "Init", ctx, kInfo, g_BUILD_INFO);
  const std::lock_guard lock(init_mutex_);
  // Also an Uninit from the host's handling of the line above.
  if (!end_asked_during_init_) inited_ = true;
}

void IServiceBase::beginInit() {
  const std::lock_guard lock(init_mutex_);
  init_under_way_ = true;
  end_asked_during_init_ = false;
}

bool IServiceBase::finishInit() {
  const std::lock_guard lock(init_mutex_);
  init_under_way_ = false;
  return std::exchange(end_asked_during_init_, false);
}

bool IServiceBase::initUnderWay() const {
  const std::lock_guard lock(init_mutex_);
  return init_under_way_;
}

// Sign-in.

bool IServiceBase::admitSignIn(const ContextPtr& ctx, const SignInRequest& request) {
  if (!ManagerIsUsable(ctx)) return false;
  if (isInited()) return true;
  answerSignIn(ctx, request, ErrorDesc(ErrorCode::kGeneric, "initialization not completed"));
  return false;
}

void IServiceBase::answerSignIn(const ContextPtr& ctx, const SignInRequest& request,
                                const Status& outcome) {
  const bool ok = !outcome.IsError();
  GetManager()->PushNewTask<OnInitUserPersistentAuthTask>(
      ctx, request.uid, request.hardware_id, request.access_token, request.server_address, ok,
      ok ? "" : outcome.GetError().get_error_msg());
}

Phase2LocalDeviceKeyPoster& IServiceBase::phase2Poster() const {
  auto* const poster = dynamic_cast<Phase2LocalDeviceKeyPoster*>(GetDeviceKeyPoster());
  if (poster == nullptr) throw ClientException(ErrorCode::kGeneric, "Unexpected DeviceKeyPoster");
  return *poster;
}

void IServiceBase::installUserComponents(const ContextPtr& ctx, const SavedInbox& saved_inbox) {
  GlobalContext* const gctx = GCtx();
  ctx->SetDeviceKey(GetDeviceKeyProvider().GetDeviceKey());
  OpenUserData(ctx, runtime().user, data_dir_);
  gctx->setUserActor(std::make_shared<UserActor>(gctx));
  gctx->setSigchainInbox(std::make_shared<LocalSigchainInbox>(gctx, saved_inbox));

  auto tasks = std::make_shared<BackgroundTasks>(gctx, GetDeviceKeyProvider());
  tasks->RegisterTask(ForBackgroundTask(ctx), std::make_unique<CacheEvictionTask>(gctx));
  const std::lock_guard lock(init_mutex_);
  runtime().background_tasks.swap(tasks);
}

void IServiceBase::markAuthed(const ContextPtr& ctx) {
  // First, or what the inbox has kept for this handler would be dropped.
  GCtx()->setInitUserPersistentAuth();
  try {
    GCtx()->GetSigchainInbox()->RegisterHandler(ctx, *this);
  } catch (...) {
    GCtx()->unsetInitUserPersistentAuth(GetDeviceKeyProvider());
    throw;
  }
}

// While signed in.

void IServiceBase::pushJob(const ContextPtr& ctx, ContextFunction job) const {
  PushTaskOrThrow(*GetWorkerPool(ctx), ctx, std::move(job));
}

void IServiceBase::pushJobUnder(const ContextPtr& worker_ctx, ContextFunction job) const {
  GetWorkerPool(worker_ctx)->PushTaskUnderOrThrow(worker_ctx, std::move(job));
}

void IServiceBase::deliverWebServiceResponse(const std::string& response) const {
  std::unique_lock lock(init_mutex_);
  if (!inited_) return;
  const std::shared_ptr<Runtime> runtime = runtime_;
  lock.unlock();
  try {
    runtime->web_service_response_callback(response);
  } catch (const std::exception& e) {
    OV_LOG_AS(*this, "WebServiceResponse", Context::NewAnyThreadContext(src_app_type_), kError,
              "Service: error handling WebServiceResponse: ", e.what());
  }
}

std::shared_ptr<IServiceBase::BackgroundTasks> IServiceBase::backgroundTasks() const {
  const std::lock_guard lock(init_mutex_);
  return runtime().background_tasks;
}

void IServiceBase::ensureMerkleRefreshTask(const ContextPtr& ctx) const {
  const std::shared_ptr<BackgroundTasks> tasks = backgroundTasks();
  if (!tasks || tasks->IsShutdown() || tasks->HasTask(MerkleRefreshTask::kName)) return;
  tasks->RegisterTask(ForBackgroundTask(ctx),
                      std::make_unique<MerkleRefreshTask>(GCtx(), GetDeviceKeyProvider()));
}

void IServiceBase::triggerMerkleRefresh(const ContextPtr& ctx) const {
  if (const auto tasks = backgroundTasks()) tasks->TriggerTaskNow(ctx, MerkleRefreshTask::kName);
}

ContextPtr IServiceBase::cloneForOwnHost(const ContextPtr& ctx) const {
  ContextPtr clone = ctx->Clone();
  clone->SetSrcApp(src_app_type_);
  return clone;
}

void IServiceBase::notifyLogout(const ContextPtr& ctx) const {
  runtime().logged_out = true;
  GetManager()->PushOrRunNewTask<OnLogoutAndDeprovisionTask>(cloneForOwnHost(ctx),
                                                             GCtx()->GetUID());
}

// Uninit.

bool IServiceBase::markUninited() {
  const std::lock_guard lock(init_mutex_);
  if (!inited_ && init_under_way_) end_asked_during_init_ = true;
  return std::exchange(inited_, false);
}

void IServiceBase::runUninitStep(const ContextPtr& ctx, const std::function<void()>& step) const {
  RunAndLogFailure(*this, ctx, step);
}

void IServiceBase::shutDownRuntime(const ContextPtr& ctx, bool deliver_queued) {
  shutDownRuntime(ctx, runtime_, deliver_queued);
}

// By value: a re-entrant Init replaces `runtime_`, and the host's last callbacks may destroy this
// object.
// NOLINTNEXTLINE(performance-unnecessary-value-param): the copy is the point
void IServiceBase::shutDownRuntime(const ContextPtr& ctx, std::shared_ptr<Runtime> ending,
                                   bool deliver_queued) const {
  const LabelingLogger logger(*this);
  RunAndLogFailure(logger, ctx, [&] { ending->service_handler->Uninit(ctx); });
  RunAndLogFailure(logger, ctx, [&] { ending->user.GetGlobalContext()->Shutdown(ctx); });
  if (deliver_queued) {
    RunAndLogFailure(logger, ctx, [&] { ending->manager->ExecuteQueue(ctx, /*flush=*/false); });
  }
  RunAndLogFailure(logger, ctx, [&] { ending->manager->Shutdown(ctx); });
  ending->logger.Detach();
}

// The inbox's events.

void IServiceBase::OnSigchainInboxUserSeqnoChanged(uint64_t /*seqno*/) {
  if (isInitedAndAuthed()) serializeSigchainInboxInWorker();
}

bool IServiceBase::OnSigchainInboxDeviceApproved(const ContextPtr& ctx, uint64_t /*seqno*/,
                                                 bool approved_by_backup_key) {
  if (!isInitedAndAuthed()) return false;
  GetManager()->PushOrRunNewTask<NotifyDeviceApprovedTask>(
      cloneForOwnHost(ctx), DeviceApprovedInfo{approved_by_backup_key});
  return true;
}

void IServiceBase::OnSigchainInboxDismissed(const ContextPtr& ctx, uint64_t seqno) {
  if (!isInitedAndAuthed()) return;
  serializeSigchainInboxInWorker();
  GetManager()->PushOrRunNewTask<NotifyDismissIdentityOrDeviceChangedTask>(cloneForOwnHost(ctx),
                                                                           seqno);
}

// The inbox is locked during an event. The saves need no order: the poster keeps the highest
// counters that it has been given.
void IServiceBase::serializeSigchainInboxInWorker() const {
  const ContextPtr ctx = Context::NewAnyThreadContext(src_app_type_);
  GetWorkerPool(ctx)->PushTask(ctx,
                               [this](const ContextPtr& worker) { saveSigchainInbox(worker); });
}

void IServiceBase::saveSigchainInbox(const ContextPtr& ctx) const {
  constexpr char kFunction[] = "serializeSigchainInboxInWorker";
  try {
    if (!GCtx()->HasSigchainInbox()) {
      OV_LOG_AS(*this, kFunction, ctx, kError, "No sigchain inbox");
    } else if (GCtx()->HasDeviceKeyPoster()) {
      GetDeviceKeyPoster()->StoreSecretStoreSigchainInboxState(
          ctx, GCtx()->GetSigchainInbox()->SerializeForSecretStore(ctx));
    }
  } catch (const ContextCanceledException&) {  // NOLINT(bugprone-empty-catch): see below
    // Shutting down. The database has the inbox, and the next event saves the counters.
  } catch (...) {
    OV_LOG_AS(*this, kFunction, ctx, kError,
              "Error: ", GetExceptionMessage(std::current_exception()));
  }
}

}  // namespace orvane
