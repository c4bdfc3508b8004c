/*
 * Has the user, account and entity info caches drop their idle entries, one after another.
 */
#include "session/cache_eviction_task.h"

#include "mail/finder/entity_info_cache.h"
#include "storage/account_loader.h"
#include "storage/user_loader.h"

namespace orvane {

void CacheEvictionTask::Run(const ContextPtr& ctx) {
  const GlobalContext* const gctx = GCtx();
  // The two loaders may be absent when a run comes, and are then skipped.
  if (gctx->HasUserLoader()) gctx->GetUserLoader()->EvictIdleCacheEntries(ctx);
  if (gctx->HasAccountLoader()) gctx->GetAccountLoader()->EvictIdleCacheEntries(ctx);
  gctx->GetEntityInfoCache()->EvictIdleCacheEntries(ctx);
}

}  // namespace orvane
