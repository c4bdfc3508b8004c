#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/context.h"
#include "core/timer_environment.h"
#include "orvane/device.h"
#include "orvane/ids.h"
#include "orvane/options.h"

namespace orvane {

class DeviceKeyProvider;
class IAccountLoader;
class IDeviceKeyPoster;
class IIdpManager;
class IOrvanedClient;
class IServerKeys;
class IUserActor;
class IUserLoader;
class Manager;
class PerformanceInstrumenter;
class SigchainInbox;
class TailStorage;
class Telemetry;
class WorkerThreadPool;
namespace contacts {
class IContactStorage;
}
namespace db {
class Conn;
}
namespace wmail {
class EntityInfoCache;
class IEmailKeyFinder;
enum class ManifestVersionObsolescence : int32_t;
}  // namespace wmail

// Everything that belongs to one signed-in user of one entry object: the registry through which
// that user's components find one another.
//
// Thread-safe, and no component is ever called or destroyed under its lock. GetX throws
// InternalError when X has not been set. The pointer that it returns is good until X is replaced,
// which is for set-up and shutdown, when nobody else uses X.
//
// The components are defined in higher layers. The few operations that need to know them are
// templates only so that they are compiled where they are called; never name the argument.
class GlobalContext : public ITimerEnvironment {
 public:
  using MapKey = UserID;

  static MapKey GetMapKey(const UserID& uid) { return uid; }

  GlobalContext();
  GlobalContext(const GlobalContext&) = delete;
  GlobalContext& operator=(const GlobalContext&) = delete;
  ~GlobalContext() override;

  // The user and the device.

  void setUID(const UserID& uid) { set(uid_, uid); }
  UserID GetUID() const { return get(uid_); }
  // Whether `uid` is the signed-in user's id, without a copy of it.
  bool IsUID(std::string_view uid) const {
    const std::lock_guard lock(mutex_);
    return uid_.str() == uid;
  }

  void setHardwareID(const std::string& id) { set(hardware_id_, id); }
  std::string GetHardwareID() const { return get(hardware_id_); }

  void setOVDeviceID(const OVDeviceID& id) { set(device_id_, id); }
  OVDeviceID GetOVDeviceID() const;  // Throws when it is empty.
  OVDeviceID GetOVDeviceIDAllowEmpty() const { return get(device_id_); }
  bool HasOVDeviceID() const { return !get(device_id_).empty(); }

  void setInitAuthOptions(const InitUserPersistentAuthOptions& options) { set(options_, options); }
  InitUserPersistentAuthOptions GetInitAuthOptions() const { return get(options_); }
  bool HasIdpInitOptions() const;
  DeviceInfo GetDeviceInfoFromOpts() const;

  void setInitUserPersistentAuth() { inited_and_authed_ = true; }
  // Also takes the provider's key away.
  void unsetInitUserPersistentAuth(DeviceKeyProvider& provider);
  bool IsInitedAndAuthed() const { return inited_and_authed_; }

  // What the signed-in user's account, at `account_seqno` links, says of this library's manifests.
  // An account that is behind the one that said it last (the same account, with fewer links) says
  // nothing: a load that asked before a newer one was verified may finish after it.
  void SetManifestVersionObsolescence(wmail::ManifestVersionObsolescence value,
                                      const std::string& account_id, uint64_t account_seqno);
  wmail::ManifestVersionObsolescence GetManifestVersionObsolescence() const {
    return obsolescence_;
  }
  // Throws when the user's account demands a newer library.
  void CheckMinManifestVersion() const;

  // Borrowed from the entry object.

  // The Manager's secret stores follow the key-server client's IsDev, whichever is set first.
  void setManager(Manager* manager);
  Manager* GetManager() const { return require(manager_, "manager_"); }
  bool HasManager() const { return has(manager_); }

  void SetLog(ILogger* log) { set(log_, log); }
  ILogger* GetLog() const override { return require(log_, "log_"); }
  bool HasLog() const { return has(log_); }

  // The system clock at first.
  void setClock(IClock* clock) { set(clock_, clock); }
  IClock* GetClock() const override { return require(clock_, "clock_"); }

  void SetWorkerPool(WorkerThreadPool* pool) { set(worker_pool_, pool); }
  // Throws first of all if `ctx` is cancelled.
  WorkerThreadPool* GetWorkerPool(const ContextPtr& ctx) const;
  WorkerThreadPool* GetWorkerPoolOrNull() const { return get(worker_pool_); }

  void SetTimedDispatch(TimedDispatch* dispatch) { set(timed_dispatch_, dispatch); }
  TimedDispatch* GetTimedDispatch() const override {
    return require(timed_dispatch_, "timed_dispatch");
  }

  // Owned. A setter also takes a unique_ptr; null clears.

  template <typename Client = IOrvanedClient>
  void setOVClient(const std::type_identity_t<std::shared_ptr<Client>>& client) {
    installOVClient(client, [client] { return client->IsDev(); });
  }
  std::shared_ptr<IOrvanedClient> GetOVClient() const;
  bool HasOVClient() const { return has(orvaned_client_); }

  void setServerKeys(std::shared_ptr<IServerKeys> keys) { set(server_keys_, std::move(keys)); }
  IServerKeys* GetServerKeys() const { return require(server_keys_, "server_keys_"); }
  bool HasServerKeys() const { return has(server_keys_); }

  // There is always one. It is shared, as a new sign-in replaces it under running work.
  void setPerfInstrumenter(std::shared_ptr<PerformanceInstrumenter> instrumenter) {
    set(instrumenter_, std::move(instrumenter));
  }
  template <typename Instrumenter = PerformanceInstrumenter>
  std::shared_ptr<Instrumenter> GetPerfInstrumenter() const {
    const std::lock_guard lock(mutex_);
    if (!instrumenter_) instrumenter_ = std::make_shared<Instrumenter>();
    return instrumenter_;
  }

  void setDeviceKeyPoster(std::shared_ptr<IDeviceKeyPoster> poster) {
    set(devicekey_poster_, std::move(poster));
  }
  IDeviceKeyPoster* GetDeviceKeyPoster() const {
    return require(devicekey_poster_, "devicekey_poster_");
  }
  bool HasDeviceKeyPoster() const { return has(devicekey_poster_); }

  // Starts it.
  template <typename T = Telemetry>
  void setTelemetry(const ContextPtr& ctx, std::type_identity_t<std::shared_ptr<T>> telemetry) {
    ContextFunction stop;
    if (telemetry) {
      telemetry->Start(ctx);
      stop = [telemetry](const ContextPtr& stop_ctx) { telemetry->Stop(stop_ctx); };
    }
    set(telemetry_, Stoppable<Telemetry>{std::move(telemetry), std::move(stop)});
  }
  Telemetry* GetTelemetry() const { return require(telemetry_.component, "telemetry_"); }
  bool HasTelemetry() const { return has(telemetry_.component); }

  void setIdpManager(std::shared_ptr<IIdpManager> manager) {
    set(idp_manager_, std::move(manager));
  }
  IIdpManager* GetIdpManager() const { return require(idp_manager_, "idp_manager_"); }
  bool HasIdpManager() const { return has(idp_manager_); }

  // Opens this user's and device's database in `cache_dir` (host/user_database.h), under a key
  // derived from the provider's device key, or under a throwaway key when there is none. If that
  // throws, the previous connection stays. With `keep_unreadable`, a file that does not open under
  // the key is kept, and a kTransient error thrown.
  void setDB(const DeviceKeyProvider* provider, const std::string& cache_dir,
             bool keep_unreadable = false);
  void ClearDBConn() { set(db_conn_, std::shared_ptr<db::Conn>()); }
  db::Conn* GetDBConn() const { return require(db_conn_, "db_conn_"); }
  bool HasDBConn() const { return has(db_conn_); }

  void setAccountLoader(std::shared_ptr<IAccountLoader> loader) {
    set(account_loader_, std::move(loader));
  }
  IAccountLoader* GetAccountLoader() const { return require(account_loader_, "account_loader_"); }
  bool HasAccountLoader() const { return has(account_loader_); }

  void setUserLoader(std::shared_ptr<IUserLoader> loader) { set(user_loader_, std::move(loader)); }
  IUserLoader* GetUserLoader() const { return require(user_loader_, "user_loader_"); }
  bool HasUserLoader() const { return has(user_loader_); }

  void setUserActor(std::shared_ptr<IUserActor> actor) { set(user_actor_, std::move(actor)); }
  IUserActor* GetUserActor() const { return require(user_actor_, "user_actor_"); }

  template <typename Inbox = SigchainInbox>
  void setSigchainInbox(std::type_identity_t<std::shared_ptr<Inbox>> inbox) {
    ContextFunction stop;
    if (inbox) stop = [inbox](const ContextPtr& ctx) { inbox->Shutdown(ctx); };
    set(sigchain_inbox_, Stoppable<SigchainInbox>{std::move(inbox), std::move(stop)});
  }
  SigchainInbox* GetSigchainInbox() const {
    return require(sigchain_inbox_.component, "sigchain_inbox_");
  }
  bool HasSigchainInbox() const { return has(sigchain_inbox_.component); }

  void setEmailKeyFinder(std::shared_ptr<wmail::IEmailKeyFinder> finder) {
    set(email_key_finder_, std::move(finder));
  }
  wmail::IEmailKeyFinder* GetEmailKeyFinder() const {
    return require(email_key_finder_, "email_key_finder_");
  }
  bool HasEmailKeyFinder() const { return has(email_key_finder_); }

  void setEntityInfoCache(std::shared_ptr<wmail::EntityInfoCache> cache) {
    set(entity_info_cache_, std::move(cache));
  }
  wmail::EntityInfoCache* GetEntityInfoCache() const {
    return require(entity_info_cache_, "entity_info_cache_");
  }

  void setTailStorage(std::shared_ptr<TailStorage> storage) {
    set(tail_storage_, std::move(storage));
  }
  TailStorage* GetTailStorage() const { return require(tail_storage_, "tail_storage_"); }
  bool HasTailStorage() const { return has(tail_storage_); }

  void setContactStorage(std::shared_ptr<contacts::IContactStorage> storage) {
    set(contact_storage_, std::move(storage));
  }
  contacts::IContactStorage* GetContactStorage() const {
    return require(contact_storage_, "contact_storage_");
  }
  bool HasContactStorage() const { return has(contact_storage_); }

  // Both throw when the id is already, or is not, registered.
  void RegisterOnLogoutAndDeprovisionHandler(const std::string& id, ContextFunction handler);
  void DeregisterOnLogoutAndDeprovisionHandler(const std::string& id);

  // For whoever finds that this device has been revoked. Calls the handlers in the order of their
  // ids, up to the first that throws.
  void OnLogoutAndDeprovision(const ContextPtr& ctx);

  // Stops the sigchain inbox, then telemetry, and logs their failures. Both stay registered.
  void Shutdown(const ContextPtr& ctx);

 private:
  template <typename T>
  struct Stoppable {
    std::shared_ptr<T> component;
    ContextFunction stop;
  };

  template <typename T>
  T get(const T& member) const {
    const std::lock_guard lock(mutex_);
    return member;
  }

  // The old value leaves with the parameter, after the lock has been released.
  template <typename T>
  void set(T& member, T value) {
    const std::lock_guard lock(mutex_);
    std::swap(member, value);
  }

  template <typename Pointer>
  bool has(const Pointer& member) const {
    const std::lock_guard lock(mutex_);
    return member != nullptr;
  }

  template <typename Pointer>
  typename std::pointer_traits<Pointer>::element_type* require(const Pointer& member,
                                                               const char* name) const {
    const std::lock_guard lock(mutex_);
    if (!member) throwMissing(name);
    return std::to_address(member);
  }

  [[noreturn]] static void throwMissing(const char* name);

  void installOVClient(std::shared_ptr<IOrvanedClient> client, std::function<bool()> is_dev);
  void tellManagerTheDeployment();

  mutable std::mutex mutex_;
  UserID uid_;
  std::string hardware_id_;
  OVDeviceID device_id_;
  InitUserPersistentAuthOptions options_;
  std::atomic<bool> inited_and_authed_ = false;
  std::atomic<wmail::ManifestVersionObsolescence> obsolescence_;
  // The account that set `obsolescence_`, and how many links it had; under `mutex_`.
  std::string obsolescence_account_;
  uint64_t obsolescence_seqno_ = 0;

  IClock* clock_;
  ILogger* log_ = nullptr;
  Manager* manager_ = nullptr;
  WorkerThreadPool* worker_pool_ = nullptr;
  TimedDispatch* timed_dispatch_ = nullptr;

  // Destroyed from last to first: each may use those above it until it goes.
  std::shared_ptr<IOrvanedClient> orvaned_client_;
  std::function<bool()> client_is_dev_;  // Empty without a client.
  std::shared_ptr<IServerKeys> server_keys_;
  mutable std::shared_ptr<PerformanceInstrumenter> instrumenter_;
  std::shared_ptr<IDeviceKeyPoster> devicekey_poster_;
  Stoppable<Telemetry> telemetry_;
  std::map<std::string, ContextFunction> logout_handlers_;
  std::shared_ptr<IIdpManager> idp_manager_;
  std::shared_ptr<db::Conn> db_conn_;
  std::shared_ptr<IAccountLoader> account_loader_;
  std::shared_ptr<IUserLoader> user_loader_;
  std::shared_ptr<IUserActor> user_actor_;
  Stoppable<SigchainInbox> sigchain_inbox_;
  std::shared_ptr<wmail::IEmailKeyFinder> email_key_finder_;
  std::shared_ptr<wmail::EntityInfoCache> entity_info_cache_;
  std::shared_ptr<TailStorage> tail_storage_;
  std::shared_ptr<contacts::IContactStorage> contact_storage_;
};

}  // namespace orvane
