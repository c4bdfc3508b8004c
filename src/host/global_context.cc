/*
 * Keeps one user's components behind a single mutex, which is held only to copy or swap members.
 * Calls into components, handlers and the Manager happen on copies after the lock is released,
 * because the mutex is not recursive and those calls may come back here. Setting either the
 * Manager or the client passes the client's deployment on to the Manager, and setDB depends on the
 * user id, device id and client that were set before it.
 */
#include "host/global_context.h"

#include "core/clock.h"
#include "core/device_key_provider.h"
#include "core/exceptions.h"
#include "host/app_logger.h"
#include "host/manager.h"
#include "host/user_database.h"
#include "keys/device_key.h"
#include "orvane/mail_types.h"

namespace orvane {

GlobalContext::GlobalContext()
    : obsolescence_(wmail::ManifestVersionObsolescence::OKAY), clock_(g_systemClock) {}

GlobalContext::~GlobalContext() = default;

OVDeviceID GlobalContext::GetOVDeviceID() const {
  OVDeviceID id = GetOVDeviceIDAllowEmpty();
  if (id.empty()) {
    OV_THROW(kGeneric, kNoDeviceId,
             "ov_device_id is empty. Is GetOVDeviceID called after logout or outside of P2 code?");
  }
  return id;
}

bool GlobalContext::HasIdpInitOptions() const {
  const std::lock_guard lock(mutex_);
  const IdentityAttestationOptions& idp = options_.identity_attestation;
  return !idp.email.empty() && !idp.idp_domain.empty() && !idp.adn.empty() &&
         !idp.idp_snapshot_path.empty();
}

DeviceInfo GlobalContext::GetDeviceInfoFromOpts() const {
  const std::lock_guard lock(mutex_);
  return {options_.device_name, options_.device_type};
}

void GlobalContext::unsetInitUserPersistentAuth(DeviceKeyProvider& provider) {
  // The flag falls first, so IsInitedAndAuthed is already false when the provider loses its key.
  inited_and_authed_ = false;
  provider.SetDeviceKey(nullptr);
}

void GlobalContext::SetManifestVersionObsolescence(wmail::ManifestVersionObsolescence value,
                                                   const std::string& account_id,
                                                   uint64_t account_seqno) {
  const std::lock_guard lock(mutex_);
  // With account A stored at 5 links, a report from A at 4 is dropped, while A at 5 or 6, or
  // another account at any count, overwrites it.
  if (account_id == obsolescence_account_ && account_seqno < obsolescence_seqno_) return;
  obsolescence_account_ = account_id;
  obsolescence_seqno_ = account_seqno;
  obsolescence_ = value;
}

void GlobalContext::CheckMinManifestVersion() const {
  if (obsolescence_ != wmail::ManifestVersionObsolescence::OKAY) {
    OV_THROW(kUpgradeRequired, kNone, "Version too old for account. Update Wexa.");
  }
}

void GlobalContext::setManager(Manager* manager) {
  set(manager_, manager);
  // Must follow set, which has released the mutex by now; the call locks it again.
  tellManagerTheDeployment();
}

WorkerThreadPool* GlobalContext::GetWorkerPool(const ContextPtr& ctx) const {
  ctx->ThrowOnCanceled();
  return require(worker_pool_, "worker_pool");
}

std::shared_ptr<IOrvanedClient> GlobalContext::GetOVClient() const {
  std::shared_ptr<IOrvanedClient> client = get(orvaned_client_);
  if (!client) throwMissing("orvaned_client_");
  return client;
}

void GlobalContext::installOVClient(std::shared_ptr<IOrvanedClient> client,
                                    std::function<bool()> is_dev) {
  // setOVClient wraps even a null client in a function that dereferences it, so that function must
  // go before anyone calls it.
  if (!client) is_dev = nullptr;
  {
    const std::lock_guard lock(mutex_);
    // Both are swapped under one lock, so that they stay a pair. The old ones leave with the
    // parameters, after the lock is released.
    orvaned_client_.swap(client);
    client_is_dev_.swap(is_dev);
  }
  tellManagerTheDeployment();
}

void GlobalContext::tellManagerTheDeployment() {
  Manager* manager = get(manager_);
  const std::function<bool()> is_dev = get(client_is_dev_);
  // Does nothing until both are set. The copied function holds its own reference to the client,
  // which therefore outlives this call even if it is replaced meanwhile.
  if (manager && is_dev) manager->SetIsDev(is_dev());
}

void GlobalContext::setDB(const DeviceKeyProvider* provider, const std::string& cache_dir,
                          bool keep_unreadable) {
  ILogger* log = get(log_);
  LogUnlabeled(log, "setDB: cache_dir: " + cache_dir, LogLevel::kVerbose);

  const DeviceKeyPtr device_key = provider ? provider->GetDeviceKeyAllowNone() : nullptr;
  const std::function<bool()> is_dev = get(client_is_dev_);
  // Without a client the last argument is true, so a client set later may change which path is
  // chosen.
  const auto path =
      getDBFilepath(cache_dir, GetUID(), GetOVDeviceIDAllowEmpty(), !is_dev || is_dev());
  // A throwaway key would make a file that nobody can read again, or take the user's for damaged.
  if (!device_key && !path.empty()) {
    OV_THROW(kGeneric, kDatabase, "setDB: no device key to open the database in ", cache_dir);
  }
  // Without a device key, this point is reached only when the path is empty.
  if (!device_key) LogUnlabeled(log, "setDB: using random device key", LogLevel::kVerbose);
  const SecretBytes key = DeriveDatabaseKey(device_key ? *device_key : DeviceKey::KeyGen(false));
  set(db_conn_, std::shared_ptr<db::Conn>(OpenUserDatabase(
                    path, key, log, keep_unreadable ? Unreadable::kKeep : Unreadable::kMakeAnew)));
}

void GlobalContext::RegisterOnLogoutAndDeprovisionHandler(
    const std::string& id,
    ContextFunction handler) {  // NOLINT(performance-unnecessary-value-param): moved into the table
  const std::lock_guard lock(mutex_);
  // On a duplicate id the handler registered first stays in place.
  if (!logout_handlers_.try_emplace(id, std::move(handler)).second) {
    OV_THROW(kGeneric, kHandlerRegistration, "duplicate OnLogoutAndDeprovisionHandler id: ", id);
  }
}

void GlobalContext::DeregisterOnLogoutAndDeprovisionHandler(const std::string& id) {
  const std::lock_guard lock(mutex_);
  if (logout_handlers_.erase(id) == 0) {
    OV_THROW(kGeneric, kGlobalContext, "unknown OnLogoutAndDeprovisionHandler id: ", id);
  }
}

void GlobalContext::OnLogoutAndDeprovision(const ContextPtr& ctx) {
  // Iterates over a copy, so a handler may register or deregister handlers, itself included,
  // without a deadlock; the change counts from the next call.
  for (const auto& [id, handler] : get(logout_handlers_)) handler(ctx);
}

void GlobalContext::Shutdown(const ContextPtr& ctx) {
  // Catches everything, so that a failing inbox does not keep telemetry from being stopped.
  const auto stop = [&](const ContextFunction& stop_component, const char* name) {
    try {
      // Empty when the component was never set or was set to null.
      if (stop_component) stop_component(ctx);
    } catch (...) {
      const ErrorDesc error = ExceptionToErrorDesc("Shutdown", std::current_exception());
      if (ILogger* log = get(log_)) {
        log->Log(ctx, StrCat("unable to shutdown ", name, ": ", error.printf()), LogLevel::kError);
      }
    }
  };
  stop(get(sigchain_inbox_.stop), "SigchainInbox");
  stop(get(telemetry_.stop), "Telemetry");
}

void GlobalContext::throwMissing(const char* name) {
  OV_THROW_INTERNAL(kGeneric, kMissingGlobalContextMember, "GlobalContext: ", name,
                    " is a nullptr");
}

}  // namespace orvane
