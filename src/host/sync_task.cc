#include "host/sync_task.h"

#include "core/exceptions.h"

namespace orvane::detail {

void WaitForMainThread(const ContextPtr& ctx, const SyncWait& wait,
                       const std::function<bool(std::chrono::milliseconds)>& wait_for) {
  constexpr std::chrono::milliseconds kCancellationCheckInterval(100);
  const auto deadline = std::chrono::steady_clock::now() + wait.limit;
  while (!wait_for(kCancellationCheckInterval)) {
    ctx->ThrowOnCanceled();
    if (std::chrono::steady_clock::now() > deadline) {
      throw InternalError(ErrorCode::kGeneric, StrCat(wait.name, " timed out"), wait.timeout_code);
    }
  }
}

}  // namespace orvane::detail
