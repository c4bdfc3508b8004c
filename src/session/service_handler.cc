#include "session/service_handler.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "core/exceptions.h"
#include "db/conn.h"
#include "device/escrow_device_key_poster.h"
#include "host/app_logger.h"
#include "host/manager.h"
#include "loader/local_sigchain_inbox.h"
#include "net/orvaned_client.h"
#include "net/performance_instrumenter.h"
#include "net/server_keys.h"
#include "net/telemetry.h"
#include "proto/client/load_args.pb.h"
#include "session/service_base.h"
#include "session/user_setup.h"
#include "storage/contact_storage.h"

namespace orvane {
namespace {

constexpr size_t kEscroweeThreads = 15;
// A runtime made anew is made from the chain as it is then: it is found stale again only if the
// chain changes once more in between.
constexpr int kRuntimeAttempts = 3;

InitUserPersistentAuthOptions OptionsOf(const client::SetInitUserArgsRPCRequest& request) {
  InitUserPersistentAuthOptions options;
  options.is_ephemeral = request.is_ephemeral();
  options.is_anonymous = request.is_anonymous();
  options.hide_email = request.hide_email();
  options.device_name = request.device_name();
  options.device_type = parse_device_type(request.device_type());
  options.enable_pqc = request.enable_pqc();
  return options;
}

// An escrowee's runtime talks to the key server with the administrator's access token.
client::SetInitUserArgsRPCRequest EscroweeRequest(const GlobalContext& admin, const UserID& uid) {
  client::SetInitUserArgsRPCRequest request;
  request.set_uid(uid.str());
  request.set_hardware_id(admin.GetHardwareID());
  request.set_access_token(admin.GetOVClient()->GetAccessToken());
  request.set_keyserver_address(admin.GetOVClient()->GetAddress());
  request.set_enable_pqc(admin.GetInitAuthOptions().enable_pqc);
  return request;
}

// The contact storage is the last component to be made.
bool IsComplete(const ServiceHandler::UCtxPtr& lease) {
  return lease.GetDeviceKeyProvider()->HasDeviceKey() &&
         lease.GetGlobalContext()->HasContactStorage();
}

// The escrowee's chain, once their consent is checked (ServiceHandler::RequireConsent).
UserPtr LoadConsenting(IServiceBase& service, const ContextPtr& ctx, const UserID& uid) {
  UserPtr escrowee = service.GetUserLoader()->LoadUser(
      ctx, LoadUserArg(uid).SetRequireRecent().SetNoMutationDuringLoad(true));
  EscrowDeviceKeyPoster::RequireConsent(GroupMember(service.GCtx()->GetUID()), *escrowee);
  return escrowee;
}

}  // namespace

ServiceHandler::ServiceHandler(IServiceBase* service)
    : LabelingLogger(service->GetLog(), "ServiceHandler"), service_(service) {}

bool ServiceHandler::isOwner(const UserID& uid) const { return uid == service_->GCtx()->GetUID(); }

ErrorOrResult<ServiceHandler::UCtxPtr> ServiceHandler::GetOrCreateGlobalContextAsEA(
    const ContextPtr& ctx, const UserID& uid, const std::shared_ptr<IAppCommon>& app,
    const std::function<void(const UCtxPtr& retired)>& replaced) {
  static constexpr char kLabel[] = "getOrCreateGlobalContextAsEALocked";
  const auto log_failure = [&] {
    ErrorDesc error = ExceptionToErrorDesc(kLabel, std::current_exception());
    OV_LOG_AS(*this, kLabel, ctx, kError, error.printf());
    return error;
  };
  try {
    for (int attempt = 0; attempt < kRuntimeAttempts; ++attempt) {
      std::unique_lock lock(ea_mutex_);
      Leased leased = getOrCreateGlobalContextAsEALocked(ctx, uid, app);
      if (!leased.retired) return std::move(leased.lease);
      lock.unlock();
      // What holds the retired runtime lets go of it before its successor opens the user's data.
      if (replaced) replaced(leased.lease);
    }
    OV_THROW(kGeneric, kGlobalContext, "the escrow device of ", uid,
             " changed again while its runtime was being made anew");
  } catch (const UserHasNoSigchain& e) {
    log_failure();
    return ErrorDesc(ErrorCode::kEscrowAccessDenied, "ea cannot access user: " + e.get_error_msg());
  } catch (...) {
    return log_failure();
  }
}

ServiceHandler::Leased ServiceHandler::getOrCreateGlobalContextAsEALocked(
    const ContextPtr& ctx, const UserID& uid, const std::shared_ptr<IAppCommon>& app) {
  // The owner consents to nobody: their own runtime is not to be had as an escrowee's.
  if (isOwner(uid)) {
    throw ClientException(ErrorCode::kEscrowAccessDenied,
                          "ea cannot access user: the administrator is not an escrowee");
  }
  // A runtime was let in by an earlier consent, which may have been withdrawn since, and holds the
  // key of the escrow device of then, which may have been replaced since.
  if (std::optional<UCtxPtr> kept = getUserGCtxNoThrow(ctx, uid);
      app && kept && kept->GetGlobalContext()->IsInitedAndAuthed() &&
      !ActsAsActiveEscrowDevice(ctx, *kept)) {
    OV_LOG_INFO(ctx, "the escrow device of ", uid, " has changed: its runtime is made anew");
    Retire(*kept);
    return {.lease = *std::move(kept), .retired = true};
  }
  UCtxPtr lease = setInitUserArgs(ctx, EscroweeRequest(*service_->GCtx(), uid), app);
  if (!IsComplete(lease)) handleEnsureDeviceKey(ctx, uid);
  return {.lease = std::move(lease)};
}

ServiceHandler::UCtxPtr ServiceHandler::getUserGCtx(const ContextPtr& ctx, const UserID& uid) {
  if (std::optional<UCtxPtr> lease = getUserGCtxNoThrow(ctx, uid)) return *std::move(lease);
  const std::lock_guard lock(mutex_);
  throw UnknownUserError(uid, gctxs_.size());
}

std::optional<ServiceHandler::UCtxPtr> ServiceHandler::getUserGCtxNoThrow(const ContextPtr& /*ctx*/,
                                                                          const UserID& uid) {
  if (isOwner(uid)) return UCtxPtr(service_->GetUserContext());
  const std::lock_guard lock(mutex_);
  const auto found = gctxs_.find(GlobalContext::GetMapKey(uid));
  if (found == gctxs_.end()) return std::nullopt;
  return UCtxPtr(found->second);
}

ServiceHandler::UCtxPtr ServiceHandler::prepareUserGCtx(const ContextPtr& ctx, const UserID& uid,
                                                        const std::string& hardware_id,
                                                        const std::shared_ptr<IAppCommon>& app) {
  if (std::optional<UCtxPtr> lease = getUserGCtxNoThrow(ctx, uid)) return *std::move(lease);
  // If another thread has been faster, this one is destroyed after the lock has been released.
  std::shared_ptr<UseCountedGCtx> entry = makeEntry(ctx, uid, hardware_id, app);
  const std::lock_guard lock(mutex_);
  const auto kept = gctxs_.try_emplace(GlobalContext::GetMapKey(uid), std::move(entry)).first;
  return UCtxPtr(kept->second);
}

std::unique_ptr<ServiceHandler::UseCountedGCtx> ServiceHandler::makeEntry(
    const ContextPtr& ctx, const UserID& uid, const std::string& hardware_id,
    const std::shared_ptr<IAppCommon>& app) const {
  auto entry = std::make_unique<UseCountedGCtx>();
  GlobalContext* const gctx = entry->user.GetGlobalContext();
  gctx->setUID(uid);
  gctx->setHardwareID(hardware_id);
  gctx->setClock(service_->GetClock());
  if (app) {
    giveEscroweeItsOwnHost(*entry, app);
  } else {
    gctx->setManager(service_->GetManager());
    gctx->SetLog(GetLogger());
  }
  gctx->setTelemetry(ctx, std::make_shared<Telemetry>(gctx));
  gctx->setPerfInstrumenter(std::make_shared<PerformanceInstrumenter>());
  entry->NotifyWhenIdle([idle = idle_notice_] {
    std::function<void()> notice;
    {
      const std::lock_guard lock(idle->mutex);
      notice = idle->notice;
    }
    if (notice) notice();
  });
  return entry;
}

void ServiceHandler::giveEscroweeItsOwnHost(UseCountedGCtx& entry,
                                            const std::shared_ptr<IAppCommon>& app) const {
  Manager* const owners = service_->GetManager();
  entry.app = app;
  entry.manager =
      std::make_shared<Manager>(owners->GetMainThreadRunner(), app.get(), owners->GetSecretStore());
  entry.manager->RetainProxyApp(app);
  entry.manager->SetIsEscroweeManager(true);
  entry.logger = std::make_unique<WexaAppLogger>(app.get());

  GlobalContext* const gctx = entry.user.GetGlobalContext();
  entry.worker_pool =
      CreateWorkerThreadPool(entry.logger.get(), entry.manager.get(), kEscroweeThreads);
  entry.worker_pool->Start(Context::NewMainThreadContext(SourceApplication::OV_SERVICE),
                           "ea_escrowee_" + gctx->GetUID().str());
  gctx->setManager(entry.manager.get());
  gctx->SetLog(entry.logger.get());
  gctx->SetWorkerPool(entry.worker_pool.get());
}

ServiceHandler::UCtxPtr ServiceHandler::setInitUserArgs(
    const ContextPtr& ctx, const client::SetInitUserArgsRPCRequest& request,
    const std::shared_ptr<IAppCommon>& app) {
  UCtxPtr lease = prepareUserGCtx(ctx, UserID(request.uid()), request.hardware_id(), app);
  GlobalContext* const gctx = lease.GetGlobalContext();
  gctx->setInitAuthOptions(OptionsOf(request));
  {
    const std::lock_guard lock(mutex_);
    ConnectToKeyServer(gctx, service_->GetCurly(), request.access_token(),
                       request.keyserver_address());
  }
  // An escrowee's runtime that is signed in already has been checked by the caller.
  if (gctx->IsInitedAndAuthed()) return lease;

  LogIfTokenEmpty(*this, __func__, ctx, request.access_token());
  lease.GetDeviceKeyProvider()->SetDeviceKey(nullptr);
  if (app) {
    installEscrowPoster(ctx, gctx);
  } else {
    gctx->setDeviceKeyPoster(std::make_shared<Phase2LocalDeviceKeyPoster>(
        gctx, service_->GetDeviceKeyCache(), /*data_dir=*/""));
  }
  gctx->setInitUserPersistentAuth();
  return lease;
}

void ServiceHandler::installEscrowPoster(const ContextPtr& ctx, GlobalContext* gctx) const {
  const GroupMember admin(service_->GCtx()->GetUID());
  const UserPtr escrowee =
      service_->GetUserLoader()->LoadUser(ctx, LoadUserArg(gctx->GetUID())
                                                   .SetForceLatest()
                                                   .SetNeedEscrowDeviceKey(admin)
                                                   .SetNoMutationDuringLoad(true));
  gctx->setDeviceKeyPoster(EscrowDeviceKeyPoster::Make(admin, gctx, escrowee));
}

void ServiceHandler::RequireConsent(const ContextPtr& ctx, const UserID& uid) const {
  (void)LoadConsenting(*service_, ctx, uid);
}

bool ServiceHandler::ActsAsActiveEscrowDevice(const ContextPtr& ctx, const UCtxPtr& lease) const {
  GlobalContext* const gctx = lease.GetGlobalContext();
  const UserPtr escrowee = LoadConsenting(*service_, ctx, gctx->GetUID());
  const auto* const poster =
      gctx->HasDeviceKeyPoster()
          ? dynamic_cast<const EscrowDeviceKeyPoster*>(gctx->GetDeviceKeyPoster())
          : nullptr;
  return poster != nullptr && poster->ActsAs(*escrowee);
}

void ServiceHandler::Retire(const UCtxPtr& lease) {
  if (!lease.entry_) return;
  const std::lock_guard lock(mutex_);
  const auto found = gctxs_.find(GlobalContext::GetMapKey(lease.GetGlobalContext()->GetUID()));
  if (found == gctxs_.end() || found->second != lease.entry_) return;
  retired_.push_back(std::move(found->second));
  gctxs_.erase(found);
}

void ServiceHandler::handleEnsureDeviceKey(const ContextPtr& ctx, const UserID& uid) {
  const UCtxPtr lease = getUserGCtx(ctx, uid);
  GlobalContext* const gctx = lease.GetGlobalContext();
  gctx->GetDeviceKeyPoster()->EnsureDeviceKey(ctx, *lease.GetDeviceKeyProvider(),
                                              gctx->GetInitAuthOptions());
  OpenUserData(ctx, *lease, service_->GetDBPath());
  if (!gctx->HasSigchainInbox() && !gctx->GetManager()->IsEscroweeManager()) {
    gctx->setSigchainInbox(std::make_shared<LocalSigchainInbox>(gctx));
  }
  if (!gctx->HasServerKeys()) {
    auto keys = std::make_shared<ServerKeys>(gctx);
    keys->InitWithVerifiedKeys(service_->GetServerKeys()->GetVerifiedServerSigningKeys());
    gctx->setServerKeys(std::move(keys));
  }
  if (!gctx->HasContactStorage()) {
    gctx->setContactStorage(std::make_shared<contacts::SQLContactStorage>(gctx));
  }
}

void ServiceHandler::SetEscroweeGlobalContextsWAKs(const std::string& token) {
  const std::lock_guard lock(mutex_);
  const auto update = [&](const UseCountedGCtx& entry) {
    const GlobalContext* const gctx = entry.user.GetGlobalContext();
    if (gctx->GetManager()->IsEscroweeManager() && gctx->HasOVClient()) {
      gctx->GetOVClient()->UpdateAccessToken(token);
    }
  };
  for (const auto& [uid, entry] : gctxs_) update(*entry);
  for (const auto& entry : retired_) update(*entry);
}

void ServiceHandler::NotifyWhenIdle(std::function<void()> notice) {
  const std::lock_guard lock(idle_notice_->mutex);
  idle_notice_->notice = std::move(notice);
}

bool ServiceHandler::NeedsGCtxCleanup() const {
  const std::lock_guard lock(mutex_);
  return std::ranges::any_of(gctxs_, [](const auto& entry) { return entry.second->IsIdle(); }) ||
         std::ranges::any_of(retired_, [](const auto& entry) { return entry->IsIdle(); });
}

void ServiceHandler::GCtxCleanup(const ContextPtr& ctx) {
  OV_REQUIRE_MAIN_THREAD(ctx);
  std::vector<std::shared_ptr<UseCountedGCtx>> idle;
  {
    const std::lock_guard lock(mutex_);
    for (auto& [uid, entry] : gctxs_) {
      if (entry->IsIdle()) idle.push_back(std::move(entry));
    }
    std::erase_if(gctxs_, [](const auto& entry) { return entry.second == nullptr; });
    std::erase_if(retired_, [&](const auto& entry) {
      if (!entry->IsIdle()) return false;
      idle.push_back(entry);
      return true;
    });
  }
  for (const auto& entry : idle) tearDown(ctx, *entry);
}

void ServiceHandler::PreUninit(const ContextPtr& /*ctx*/) {
  const std::lock_guard lock(mutex_);
  const auto unguard = [](const UseCountedGCtx& entry) {
    const GlobalContext* const gctx = entry.user.GetGlobalContext();
    if (gctx->HasDBConn()) gctx->GetDBConn()->setGuardedSlot({});
  };
  for (const auto& [uid, entry] : gctxs_) unguard(*entry);
  for (const auto& entry : retired_) unguard(*entry);
}

void ServiceHandler::Uninit(const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  const Entries all = std::exchange(gctxs_, {});
  const std::vector<std::shared_ptr<UseCountedGCtx>> retired = std::exchange(retired_, {});
  lock.unlock();
  for (const auto& [uid, entry] : all) tearDown(ctx, *entry);
  for (const auto& entry : retired) tearDown(ctx, *entry);
}

// A Manager that is not shut down lives on in what it has posted to the main thread, and would
// call a proxy whose escrow service may be gone by then.
void ServiceHandler::tearDown(const ContextPtr& ctx, UseCountedGCtx& entry) {
  GlobalContext* const gctx = entry.user.GetGlobalContext();
  if (entry.worker_pool) {
    gctx->SetWorkerPool(nullptr);
    entry.worker_pool->Stop();
  }
  gctx->Shutdown(ctx);
  if (entry.manager) entry.manager->Shutdown(ctx);
}

}  // namespace orvane
