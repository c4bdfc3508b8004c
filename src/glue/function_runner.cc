/*
 * Queues closures under a mutex and wakes the loop for each, which then calls runNext to take one
 * from the front. Stop closes the queue first and frees the loop afterwards.
 */
#include "glue/function_runner.h"

#include <utility>

namespace WxJqHvCryptoNS {

using namespace orvane;

WxHvThreadFunctionRunner::WxHvThreadFunctionRunner(ml_loop* loop)
    : loop_(loop), async_(ml_async_create(loop, runNext)) {
  ml_async_set_data(async_, this);
}

bool WxHvThreadFunctionRunner::PostFunction(std::function<void()> function) {
  const std::lock_guard lock(mutex_);
  if (loop_ == nullptr) return false;
  pending_.push_back(std::move(function));
  // Posted under the mutex, so that Stop cannot free `async_` between the check and this call.
  ml_async_post(async_);
  return true;
}

void WxHvThreadFunctionRunner::Stop() {
  std::unique_lock lock(mutex_);
  // The exchange makes a second Stop, such as the destructor's, return early.
  ml_loop* loop = std::exchange(loop_, nullptr);
  lock.unlock();
  if (loop == nullptr) return;

  const bool has_own_thread = (ml_loop_get_flag(loop) & (ML_LOOP_FIBER | ML_LOOP_THREAD)) != 0;
  // Waits without the mutex, which runNext needs to take the remaining functions.
  if (has_own_thread && ml_loop_current() != loop) ml_fiber_wait(loop, ML_WAIT_FOREVER);
  ml_async_free(async_);
  ml_loop_release(loop);
  // Nobody else can reach the queue any more.
  pending_.clear();
}

void WxHvThreadFunctionRunner::runNext(ml_async* async) {
  auto& runner = *static_cast<WxHvThreadFunctionRunner*>(ml_async_get_data(async));
  std::unique_lock lock(runner.mutex_);
  // Moved into a local, so that the closure outlives a runner that it destroys.
  const std::function<void()> function = std::move(runner.pending_.front());
  runner.pending_.pop_front();
  lock.unlock();
  // It may destroy the runner.
  if (function) function();
}

}  // namespace WxJqHvCryptoNS
