// From Init to Uninit.

#include "escrow/escrow_service.h"

#include <gsl/util>
#include <map>
#include <mutex>

#include "db/conn.h"
#include "escrow/escrowees.h"
#include "host/main_thread_runners.h"
#include "net/orvaned_client.h"
#include "net/server_keys.h"
#include "net/wpns_push.h"
#include "session/push_topics.h"
#include "user/shown_backup_keys.h"
#include "voicemail/voicemail.h"

namespace orvane {
namespace {

constexpr char kLogoutHandlerId[] = "EscrowService::handleOnLogoutAndDeprovision";

// The escrow service that works on each of the Services' pools. A pool starts and stops work by
// source application alone, so a second escrow service on it would stop the first's jobs with its
// own, and be stopped with the first's.
class PoolClaims {
 public:
  // Throws if another escrow service holds the pool.
  static void Claim(const WorkerThreadPool* pool, const EscrowService* service) {
    const std::lock_guard lock(mutex());
    const auto [held, claimed] = claims().emplace(pool, service);
    if (!claimed && held->second != service) {
      OV_THROW_AS("Init", kGeneric, kNone,
                  "another escrow service of this Service is initialised; Uninit it first");
    }
  }
  static void Release(const EscrowService* service) noexcept {
    const std::lock_guard lock(mutex());
    std::erase_if(claims(), [service](const auto& claim) { return claim.second == service; });
  }

 private:
  static std::mutex& mutex() {
    static std::mutex claims_mutex;
    return claims_mutex;
  }
  static std::map<const WorkerThreadPool*, const EscrowService*>& claims() {
    static std::map<const WorkerThreadPool*, const EscrowService*> held;
    return held;
  }
};

}  // namespace

EscrowService::EscrowService()
    : IServiceBase(SourceApplication::OV_ESCROW_SERVICE,
                   sigchain_inbox::HandlerType::ESCROW_SERVICE),
      shown_backup_keys_(std::make_shared<ShownBackupKeys>()) {}

EscrowService::~EscrowService() { Uninit(); }

void EscrowService::SetServiceUserContext(GlobalContextWithDeviceKey* context) {
  const std::lock_guard lock(init_mutex_);
  if (inited_) OV_THROW(kGeneric, kNone, "already inited");
  service_user_context_ = context;
}

void EscrowService::SetServiceDedicatedSecretStore(IDedicatedSecretStore* store) {
  const std::lock_guard lock(init_mutex_);
  if (inited_) OV_THROW(kGeneric, kNone, "already inited");
  dedicated_secret_store_ = store;
}

void EscrowService::SetServiceDataPath(const std::string& path) {
  const std::lock_guard lock(init_mutex_);
  if (GCtx() != nullptr && GCtx()->IsInitedAndAuthed()) OV_THROW(kGeneric, kNone, "already authed");
  data_dir_ = path;
}

Status EscrowService::Init(IWexaAppEscrowService* app, ISecretStore* secret_store,
                           IDedicatedSecretStore* dedicated_store) {
  return Init(app, secret_store, dedicated_store, std::make_shared<LooperMainThreadRunner>());
}

Status EscrowService::Init(IWexaAppEscrowService* app, ISecretStore* secret_store,
                           IDedicatedSecretStore* dedicated_store,
                           std::shared_ptr<IMainThreadRunner> runner) {
  if (isInited()) return kSuccess;
  if (app == nullptr) return ErrorDesc(ErrorCode::kGeneric, "Init: app is nullptr");
  if (secret_store == nullptr) return ErrorDesc(ErrorCode::kGeneric, "Init: ss is nullptr");
  if (ending_) return ErrorDesc(ErrorCode::kGeneric, "Init: Uninit has not finished");
  // From a log line of the start under way, which would be left running on a runtime replaced.
  if (initUnderWay()) return ErrorDesc(ErrorCode::kGeneric, "Init called from inside Init");
  if (dedicated_store == nullptr) dedicated_store = dedicated_secret_store_;

  Status started = kSuccess;
  bool end_asked = false;
  {
    beginInit();
    const auto done = gsl::finally([&] { end_asked = finishInit(); });
    // Even an Init that fails leaves a Manager, through which later requests are refused.
    const UserID service_uid = service_user_context_ ? serviceGCtx()->GetUID() : UserID();
    buildRuntime(std::make_shared<Manager>(std::move(runner), app, secret_store, dedicated_store),
                 app, StrCat("EscrowService[svc_uid=", service_uid, "]"));
    {
      const std::lock_guard lock(init_mutex_);
      host_ = std::make_shared<EscrowHost>(app, runtime().manager);
    }
    if (service_user_context_ == nullptr || !serviceGCtx()->IsInitedAndAuthed()) {
      return ErrorDesc(ErrorCode::kGeneric,
                       "Init InitUserPersistentAuth must first be called on the Service");
    }
    started = invokeWithErrorCapture(__func__, [&] { start(mainThreadCtx()); });
  }
  if (!end_asked || started.IsError()) return started;
  // The host's Uninit from a log line of the start has returned having ended nothing: the run is
  // ended here, and gives the pool up for another escrow service.
  endRun(mainThreadCtx());
  return ErrorDesc(ErrorCode::kGeneric, "Init: ended by an Uninit from inside it");
}

void EscrowService::start(const ContextPtr& ctx) {
  WorkerThreadPool* const pool = serviceGCtx()->GetWorkerPool(ctx);
  PoolClaims::Claim(pool, this);
  try {
    startOn(ctx, pool);
  } catch (...) {
    PoolClaims::Release(this);
    throw;
  }
}

void EscrowService::startOn(const ContextPtr& ctx, WorkerThreadPool* pool) {
  GlobalContext* const gctx = GCtx();
  gctx->SetWorkerPool(pool);
  gctx->SetTimedDispatch(serviceGCtx()->GetTimedDispatch());
  installDeviceComponents(ctx, /*sentinel_dir=*/"");
  GetServerKeys()->InitWithVerifiedKeys(
      serviceGCtx()->GetServerKeys()->GetVerifiedServerSigningKeys());
  gctx->RegisterOnLogoutAndDeprovisionHandler(
      kLogoutHandlerId,
      [this](const ContextPtr& logout_ctx) { handleOnLogoutAndDeprovision(logout_ctx); });

  unfinished_set_up_ = {};
  auto escrowees = std::make_shared<Escrowees>(
      gctx, std::shared_ptr<ServiceHandler>(shareRuntime(), GetServiceHandler()), host_, *this);
  {
    // Other threads read it under the lock.
    const std::lock_guard lock(init_mutex_);
    escrowees_ = escrowees;
  }
  escrowees->CleanUpWhenIdle();
  escrowees->scheduleAppCleanup(ctx);
  GetWorkerPool(ctx)->StartAppType(ctx);
  markInited(ctx);
}

void EscrowService::Uninit() {
  if (const std::optional<std::string> own = SessionOfThisThread()) {
    OV_LOG_AS(*this, "Uninit", mainThreadCtx(), kError, voicemail::RefusedOnSessionThread(*own));
    return;
  }
  if (markUninited()) endRun(mainThreadCtx());
}

void EscrowService::endRun(const ContextPtr& ctx) {
  // The last callbacks may let go of this object, or call Init.
  const std::shared_ptr<EscrowService> keep_alive = weak_from_this().lock();
  const std::shared_ptr<EscrowHost> host = host_;

  runUninitStep(ctx, [&] {
    GCtx()->DeregisterOnLogoutAndDeprovisionHandler(kLogoutHandlerId);
    if (GCtx()->IsInitedAndAuthed()) GetDBConn()->setGuardedSlot({});
    GetServiceHandler()->PreUninit(ctx);
  });
  stopWorkers(ctx);
  ending_ = true;
  runUninitStep(ctx, [&] { escrowees_->EndAll(); });
  runUninitStep(ctx, [&] { GetServiceHandler()->Uninit(ctx); });
  // What the stopped jobs and the ended instances answered reaches the host before it goes: the
  // Manager's shutdown would drop it.
  runUninitStep(ctx, [&] { GetManager()->ExecuteQueue(ctx, /*flush=*/false); });
  ending_ = false;
  host->Detach();
  unfinished_set_up_ = {};
  shown_backup_keys_->Clear();
  shutDownRuntime(ctx);
}

std::optional<std::string> EscrowService::SessionOfThisThread() const {
  std::unique_lock lock(init_mutex_);
  const std::shared_ptr<Escrowees> escrowees = escrowees_;
  lock.unlock();
  if (!escrowees) return std::nullopt;
  return escrowees->voicemail().FindInAny(
      [](const voicemail::Voicemail& instance) { return instance.SessionOfThisThread(); });
}

// The pool and the timer are the Service's, and go on working for it.
void EscrowService::stopWorkers(const ContextPtr& ctx) {
  runUninitStep(ctx, [&] {
    GetWorkerPool(ctx)->StopAppType(ctx);
    GCtx()->SetWorkerPool(nullptr);
  });
  PoolClaims::Release(this);
  runUninitStep(ctx, [&] {
    if (const auto tasks = backgroundTasks()) tasks->Shutdown(ctx);
  });
  GCtx()->SetTimedDispatch(nullptr);
}

std::function<void()> EscrowService::backupKeyShown(const OVDeviceID& key) const {
  return [runtime = shareRuntime(), gctx = GCtx(), logger = LabelingLogger(*this),
          shown = shown_backup_keys_, key] {
    ShownBackupKeys::Shown(gctx, logger, shown, key, SourceApplication::OV_ESCROW_SERVICE);
  };
}

void EscrowService::WebServiceResponse(const std::string& response) {
  deliverWebServiceResponse(response);
}

void EscrowService::OnWPNSPushData(const std::string& data) {
  if (!isInitedAndAuthed()) return;
  const ContextPtr ctx = mainThreadCtx();
  const Status outcome = invokeWithErrorCapture(__func__, [&] {
    WPNSPush push;
    push.ParseJSON(data);
    if (push_topics::IsUpdate(push.name)) triggerMerkleRefresh(ctx);
  });
  if (outcome.IsError()) OV_LOG_ERROR(ctx, outcome.GetError().printf());
}

void EscrowService::setOrvanedClient(const std::shared_ptr<IOrvanedClient>& client) {
  runtime().user.GetGlobalContext()->setOVClient(client);
}

void EscrowService::SetClock(IClock* clock) {
  if (isInited()) GCtx()->setClock(clock);
}

}  // namespace orvane
