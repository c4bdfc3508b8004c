#pragma once

#include <atomic>
#include <memory>

#include "host/global_context.h"

namespace orvane {

// The base of a component that belongs to one user. It borrows that user's GlobalContext, which may
// be null; the getters then throw ClientException unless they say otherwise.
class Contextified {
 public:
  explicit Contextified(GlobalContext* gctx = nullptr) : gctx_(gctx) {}
  Contextified(const Contextified& other) : gctx_(other.GCtx()) {}
  Contextified& operator=(const Contextified& other) {
    SetGCtx(other.GCtx());
    return *this;
  }
  virtual ~Contextified() = default;

  GlobalContext* GCtx() const { return gctx_; }
  void SetGCtx(GlobalContext* gctx) { gctx_ = gctx; }

  Manager* GetManager() const { return require(__func__).GetManager(); }
  IClock* GetClock() const { return require(__func__).GetClock(); }
  ILogger* GetLog() const { return require(__func__).GetLog(); }
  IUserLoader* GetUserLoader() const { return require(__func__).GetUserLoader(); }
  db::Conn* GetDBConn() const { return require(__func__).GetDBConn(); }
  IServerKeys* GetServerKeys() const { return require(__func__).GetServerKeys(); }
  IDeviceKeyPoster* GetDeviceKeyPoster() const { return require(__func__).GetDeviceKeyPoster(); }
  Telemetry* GetTelemetry() const { return require(__func__).GetTelemetry(); }
  WorkerThreadPool* GetWorkerPool(const ContextPtr& ctx) const {
    return require(__func__).GetWorkerPool(ctx);
  }
  template <typename Instrumenter = PerformanceInstrumenter>
  std::shared_ptr<Instrumenter> GetPerfInstrumenter() const {
    return require(__func__).template GetPerfInstrumenter<Instrumenter>();
  }

  // Null without a GlobalContext.
  std::shared_ptr<IOrvanedClient> GetOVClient() const;

  // False without a GlobalContext or a Manager.
  bool ManagerIsUsable(const ContextPtr& ctx) const;

 private:
  GlobalContext& require(const char* getter) const;

  std::atomic<GlobalContext*> gctx_;
};

}  // namespace orvane
