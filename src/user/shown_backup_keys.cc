/*
 * Counts a shown backup key as held in memory at once, then lets a worker take it out of the
 * lasting record.
 */
#include "user/shown_backup_keys.h"

#include <exception>

#include "core/worker_thread_pool.h"

namespace orvane {

void ShownBackupKeys::Shown(GlobalContext* gctx, const LabelingLogger& logger,
                            const std::shared_ptr<ShownBackupKeys>& shown, const OVDeviceID& key,
                            SourceApplication app) noexcept {
  try {
    shown->Add(key);
    WorkerThreadPool* const pool = gctx->GetWorkerPoolOrNull();
    if (pool == nullptr) return;
    pool->PushTaskOrThrow(
        Context::NewWorkerThreadContext(app), [gctx, logger, shown, key](const ContextPtr& ctx) {
          try {
            // The record goes first: were the key removed from `shown` before that, it would
            // briefly count as unshown. If Forget throws, Remove is skipped and the key stays held
            // in memory.
            AbandonedBackupKeys(gctx).Forget(ctx, key);
            shown->Remove(key);
          } catch (const std::exception& e) {
            OV_LOG_AS(logger, "BackupKeyShown", ctx, kError,
                      "a shown backup key is still recorded as unshown: ", e.what());
          }
        });
  } catch (...) {  // NOLINT(bugprone-empty-catch): the key then counts as unshown after a restart
  }
}

}  // namespace orvane
