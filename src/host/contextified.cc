/*
 * Reads the borrowed pointer once into a local in each function, so that a concurrent SetGCtx
 * cannot turn it null between check and use.
 */
#include "host/contextified.h"

#include "core/exceptions.h"
#include "host/manager.h"

namespace orvane {

std::shared_ptr<IOrvanedClient> Contextified::GetOVClient() const {
  const GlobalContext* gctx = GCtx();
  // A context that has no client still throws.
  return gctx ? gctx->GetOVClient() : nullptr;
}

bool Contextified::ManagerIsUsable(const ContextPtr& ctx) const {
  const GlobalContext* gctx = GCtx();
  return gctx && gctx->HasManager() && gctx->GetManager()->IsUsable(ctx);
}

GlobalContext& Contextified::require(const char* getter) const {
  GlobalContext* gctx = GCtx();
  if (gctx == nullptr) OV_THROW_AS(getter, kGeneric, kGlobalContext, "GlobalContext is nullptr");
  return *gctx;
}

}  // namespace orvane
