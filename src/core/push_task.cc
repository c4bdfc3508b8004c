#include "core/push_task.h"

#include <utility>

#include "core/worker_thread_pool.h"

namespace orvane {

void PushTaskOrThrow(WorkerThreadPool& pool, const ContextPtr& ctx, ContextFunction job) {
  pool.PushTaskOrThrow(ctx, std::move(job));
}

}  // namespace orvane
