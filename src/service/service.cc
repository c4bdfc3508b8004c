// From Init to Uninit.

#include "service/service.h"

#include <gsl/util>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/exceptions.h"
#include "db/conn.h"
#include "escrow/escrow_service.h"
#include "host/app_logger.h"
#include "host/main_thread_runners.h"
#include "host/manager.h"
#include "mail/service/wmail.h"
#include "net/orvaned_client.h"
#include "user/email_key_finder.h"
#include "voicemail/voicemail.h"

namespace orvane {
namespace {

constexpr size_t kPoolThreads = 15;
constexpr char kLogoutHandlerId[] = "Service::broadcastOnLogoutAndDeprovision";

}  // namespace

std::shared_ptr<IService> CreateOvServiceShared() { return std::make_shared<Service>(); }

Service::~Service() { uninit(); }

void Service::Init(IWexaAppService* app, ISecretStore* secret_store) {
  Init(app, secret_store, nullptr);
}

void Service::Init(IWexaAppService* app, ISecretStore* secret_store,
                   IDedicatedSecretStore* dedicated_store) {
  Init(app, secret_store, dedicated_store, std::make_shared<LooperMainThreadRunner>());
}

void Service::Init(IWexaAppService* app, ISecretStore* secret_store,
                   IDedicatedSecretStore* dedicated_store,
                   std::shared_ptr<IMainThreadRunner> runner) {
  if (app == nullptr || isInited()) return;
  // The host may let go of this object from any callback below, the last of which may come as the
  // run that an Uninit from one of them asked for ends.
  const std::shared_ptr<Service> keep_alive = weak_from_this().lock();
  if (secret_store == nullptr) {
    TellHost(app, "Init called with secret_store=nullptr", LogLevel::kError);
    return;
  }
  // From the host's GetConfigStr, say: the Init under way would build on the runtime of this one.
  if (initUnderWay()) {
    TellHost(app, "Init called from inside Init", LogLevel::kError);
    return;
  }
  const ContextPtr ctx = Context::NewMainThreadContext(getSrcAppType());
  bool built = false;
  bool end_asked = false;
  {
    beginInit();
    const auto done = gsl::finally([&] { end_asked = finishInit(); });
    try {
      discardEarlierRun();
      dedicated_secret_store_ = dedicated_store;
      buildRuntime(std::make_shared<Manager>(std::move(runner), app, secret_store, dedicated_store),
                   app, "Service");
      built = true;
      data_dir_ = app->GetConfigStr(WexaAppConfigStrTyp::kDataDirectory);
      startWorkers(ctx);
      installDeviceComponents(ctx, data_dir_);
      GCtx()->RegisterOnLogoutAndDeprovisionHandler(
          kLogoutHandlerId,
          [this](const ContextPtr& logout_ctx) { broadcastOnLogoutAndDeprovision(logout_ctx); });
      markInited(ctx);
    } catch (const std::exception& e) {
      OV_LOG_ERROR(ctx, "Service: error inside Init(): ", e.what());
    }
  }
  // The host's Uninit from one of the callbacks above has returned having ended nothing: the run
  // that it ended is ended here, also one that a failure left half built. Its last callbacks may
  // call Init again, which starts afresh.
  if (end_asked && built) endRun(ctx);
}

// Uninit stops all this but leaves it in place, since it may be called from one of its callbacks.
void Service::discardEarlierRun() {
  // Released outside the lock, as their ends may wait for their sessions' threads.
  std::vector<std::shared_ptr<EscrowService>> escrow_services;
  std::vector<std::shared_ptr<voicemail::IVoicemail>> voicemail_services;
  {
    const std::lock_guard lock(handed_out_mutex_);
    escrow_services.swap(escrow_services_);
    voicemail_services.swap(voicemail_services_);
    wmail_services_.clear();
  }
  escrow_services.clear();
  voicemail_services.clear();
  timed_dispatch_.reset();
  pool_.reset();
  ensure_device_key_result_.reset();
}

void Service::startWorkers(const ContextPtr& ctx) {
  pool_ = CreateWorkerThreadPool(GetLog(), GetManager(), kPoolThreads);
  pool_->Start(ctx, "service_thread");
  GCtx()->SetWorkerPool(pool_.get());
  timed_dispatch_ = std::make_unique<TimedDispatch>(GCtx(), *pool_);
  GCtx()->SetTimedDispatch(timed_dispatch_.get());
}

namespace {

template <typename Interface>
void ForgetReleased(std::vector<std::shared_ptr<Interface>>&) {}

template <typename Interface>
void ForgetReleased(std::vector<std::weak_ptr<Interface>>& kept) {
  std::erase_if(kept, [](const std::weak_ptr<Interface>& service) { return service.expired(); });
}

template <typename Interface>
std::vector<std::shared_ptr<Interface>> StillHeld(
    const std::vector<std::weak_ptr<Interface>>& kept) {
  std::vector<std::shared_ptr<Interface>> held;
  for (const auto& service : kept) {
    if (auto alive = service.lock()) held.push_back(std::move(alive));
  }
  return held;
}

}  // namespace

template <typename Interface, typename Kept, typename Make>
std::shared_ptr<Interface> Service::handOut(const char* function, std::vector<Kept>& kept,
                                            Make make, bool uninit_on_release) {
  if (!isInited()) return nullptr;
  try {
    // It borrows the runtime, and the host may keep it past the next Init and past this object. Its
    // own pointer holds the runtime, so that its Uninit, which keeps it alive while the host lets
    // go of it, has the runtime as well.
    auto* const made = make().release();
    using Made = std::remove_pointer_t<decltype(made)>;
    std::shared_ptr<Made> handed(
        made, [runtime = shareRuntime(), uninit_on_release](Made* released) mutable {
          // A host that lets it go uninitialised ends it all the same, on the thread that lets go.
          if (uninit_on_release) released->Uninit();
          delete released;
          runtime.reset();
        });
    const std::lock_guard lock(handed_out_mutex_);
    ForgetReleased(kept);
    kept.emplace_back(handed);
    return handed;
  } catch (const std::exception& e) {
    OV_LOG_AS(*this, function, mainThreadCtx(), kError, "Service: error inside ", function,
              "(): ", e.what());
    return nullptr;
  }
}

std::shared_ptr<wmail::IWmail> Service::CreateWmailShared() {
  return handOut<wmail::IWmail>(
      __func__, wmail_services_,
      [this] {
        auto mail = std::make_unique<wmail::Wmail>();
        mail->SetGlobalContext(GCtx());
        mail->SetDeviceKeyProvider(&GetDeviceKeyProvider());
        return mail;
      },
      /*uninit_on_release=*/true);
}

std::shared_ptr<voicemail::IVoicemail> Service::CreateVoicemailShared() {
  return handOut<voicemail::IVoicemail>(__func__, voicemail_services_, [this] {
    auto service = std::make_unique<voicemail::Voicemail>();
    service->SetGlobalContext(GCtx());
    service->SetDeviceKeyProvider(&GetDeviceKeyProvider());
    return service;
  });
}

std::shared_ptr<IEscrowService> Service::CreateEscrowServiceShared() {
  return handOut<EscrowService>(__func__, escrow_services_, [this] {
    auto escrow = std::make_unique<EscrowService>();
    escrow->SetServiceUserContext(GetUserContext());
    escrow->SetServiceDataPath(data_dir_);
    escrow->SetServiceDedicatedSecretStore(dedicated_secret_store_);
    return escrow;
  });
}

void Service::Uninit() {
  if (!RefusesToEndHere()) uninit();
}

// Voicemail and escrow refuse to end there, and the session would go on, its requests never
// answered, after the workers and the host's queue that answer them.
bool Service::RefusesToEndHere() const {
  std::optional<std::string> own;
  {
    // The main thread may be handing out another service meanwhile.
    const std::lock_guard lock(handed_out_mutex_);
    for (const auto& service : voicemail_services_) {
      if (!own) own = static_cast<const voicemail::Voicemail&>(*service).SessionOfThisThread();
    }
    for (const auto& service : escrow_services_) {
      if (!own) own = service->SessionOfThisThread();
    }
  }
  if (own)
    OV_LOG_AS(*this, "Uninit", mainThreadCtx(), kError, voicemail::RefusedOnSessionThread(*own));
  return own.has_value();
}

struct Service::EndingRun {
  std::shared_ptr<Runtime> runtime;
  // The handed-out services that are still to end may name them until then.
  std::shared_ptr<WorkerThreadPool> pool;
  std::shared_ptr<TimedDispatch> timed_dispatch;
  std::vector<std::shared_ptr<EscrowService>> escrow_services;
  std::vector<std::shared_ptr<voicemail::IVoicemail>> voicemail_services;
  std::vector<std::shared_ptr<wmail::IWmail>> wmail_services;
};

// The workers stop before the host is first called, so that none of them is running when a
// re-entrant Init replaces the runtime, which is the runtime's rule. From then on only what was
// taken is used: the host may call Init from any answer that is delivered here, and that run
// survives.
void Service::uninit() {
  // The host may let go of this object from any answer that is delivered here. Null in the
  // destructor, which outlasts the call.
  const std::shared_ptr<Service> keep_alive = weak_from_this().lock();
  if (markUninited()) endRun(mainThreadCtx());
}

void Service::endRun(const ContextPtr& ctx) {
  const EndingRun run = takeEndingRun();
  try {
    GCtx()->DeregisterOnLogoutAndDeprovisionHandler(kLogoutHandlerId);
  } catch (const std::exception& e) {
    OV_LOG_ERROR(ctx, "Service: error deregistering handlers: ", e.what());
  }
  // Also while a sign-in is under way: its statements would otherwise wait out a busy file.
  if (GCtx()->HasDBConn()) runUninitStep(ctx, [this] { GetDBConn()->setGuardedSlot({}); });
  stopWorkers(ctx, run);
  uninitDependants(ctx, run);
  // Every request that was admitted is answered before Uninit returns: those that the stopped
  // workers cancelled answer kCanceled.
  shutDownRuntime(ctx, run.runtime, /*deliver_queued=*/true);
  // A key whose record was not updated counts as unshown again.
  shown_backup_keys_->Clear();
}

Service::EndingRun Service::takeEndingRun() {
  const std::lock_guard lock(handed_out_mutex_);
  return {.runtime = shareRuntime(),
          .pool = pool_,
          .timed_dispatch = timed_dispatch_,
          .escrow_services = escrow_services_,
          .voicemail_services = voicemail_services_,
          .wmail_services = StillHeld(wmail_services_)};
}

void Service::uninitDependants(const ContextPtr& ctx, const EndingRun& run) {
  const auto uninit_each = [&](const auto& services) {
    for (const auto& service : services) runUninitStep(ctx, [&] { service->Uninit(); });
  };
  uninit_each(run.escrow_services);
  uninit_each(run.voicemail_services);
  uninit_each(run.wmail_services);
}

// Calls no host. The escrow services' jobs run on this pool too: their statements, on their own
// database and on their escrowees', give up at once on a busy file, as those of the Service's own.
void Service::stopWorkers(const ContextPtr& ctx, const EndingRun& run) {
  for (const auto& escrow : run.escrow_services) {
    if (!escrow->isInited()) continue;
    runUninitStep(ctx, [&] {
      if (escrow->GCtx()->IsInitedAndAuthed()) escrow->GetDBConn()->setGuardedSlot({});
      escrow->GetServiceHandler()->PreUninit(ctx);
    });
  }
  // Either may be missing from a run that a failure of Init left half built.
  runUninitStep(ctx, [&] {
    GCtx()->SetWorkerPool(nullptr);
    if (run.pool) run.pool->Stop();
  });
  runUninitStep(ctx, [&] {
    if (const auto tasks = backgroundTasks()) tasks->Shutdown(ctx);
  });
  runUninitStep(ctx, [&] {
    GCtx()->SetTimedDispatch(nullptr);
    if (run.timed_dispatch) run.timed_dispatch->Shutdown();
  });
}

void Service::WebServiceResponse(const std::string& response) {
  deliverWebServiceResponse(response);
}

void Service::setOrvanedClient(const std::shared_ptr<IOrvanedClient>& client) {
  runtime().user.GetGlobalContext()->setOVClient(client);
}

void Service::setKeyFinder(std::unique_ptr<wmail::IEmailKeyFinder>&& finder) {
  GlobalContext* const gctx = runtime().user.GetGlobalContext();
  if (gctx->HasEmailKeyFinder()) {
    OV_THROW(kGeneric, kNone, "must be called before InitUserPersistentAuth");
  }
  gctx->setEmailKeyFinder(std::move(finder));
}

void Service::SetClock(IClock* clock) {
  if (!isInited()) return;
  GCtx()->setClock(clock);
  timed_dispatch_->NotifyClockChanged();
}

}  // namespace orvane
