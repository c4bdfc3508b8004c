#include "core/push_task.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include "core/worker_thread_pool.h"

namespace orvane {

void PushTaskOrThrow(WorkerThreadPool& pool, const ContextPtr& ctx, ContextFunction job) {
  const auto started = std::make_shared<std::atomic<bool>>(false);
  std::future<void> end =
      pool.PushTask(ctx, [started, job = std::move(job)](const ContextPtr& worker) {
        *started = true;
        job(worker);
      });
  const bool ended = end.wait_for(std::chrono::seconds::zero()) == std::future_status::ready;
  if (ended && !*started) end.get();
}

}  // namespace orvane
