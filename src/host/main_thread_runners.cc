#include "host/main_thread_runners.h"

#include <memory>
#include <mutex>

#include "core/exceptions.h"
#include "orvane/app.h"
#include "platform/looper.h"

namespace orvane {
namespace {

// Guards the pending closures of all looper runners. It cannot be the runner's own: the loop's
// callback needs it to learn whether its runner, which any thread may destroy, is still there.
std::mutex g_pending_mutex;

}  // namespace

AppCommonMainThreadRunner::AppCommonMainThreadRunner(IAppCommon* app) : app_(app) { setThreadID(); }

std::future<void> AppCommonMainThreadRunner::RunOnMainThread(const std::function<void()>& fn) {
  const auto closure = std::make_shared<std::packaged_task<void()>>(fn);
  std::future<void> done = closure->get_future();
  app_->RunOnMainThread([closure] { (*closure)(); });
  return done;
}

LooperMainThreadRunner::LooperMainThreadRunner(Typ typ)
    : typ_(typ), loop_(ml_loop_create(typ == Typ::kHost ? ML_LOOP_HOST : ML_LOOP_IO)) {
  if (loop_ == nullptr) OV_THROW(kGeneric, kNone, "failed to create looper loop");
  if (typ == Typ::kHost) setThreadID();
}

LooperMainThreadRunner::~LooperMainThreadRunner() {
  const std::lock_guard lock(g_pending_mutex);
  for (const auto& [handle, closure] : pending_) ml_async_free(handle);
  ml_loop_release(loop_);
}

std::future<void> LooperMainThreadRunner::RunOnMainThread(const std::function<void()>& fn) {
  std::packaged_task<void()> closure(fn);
  std::future<void> done = closure.get_future();
  ml_async* handle = nullptr;
  {
    const std::lock_guard lock(g_pending_mutex);
    handle = ml_async_create(loop_, runPosted);
    ml_async_set_data(handle, this);
    pending_.emplace(handle, std::move(closure));
  }
  // Outside the lock, which the woken main thread takes first thing. Until it is posted, nothing
  // but this runner's destructor touches the handle, and that cannot run during this call.
  ml_async_post(handle);
  return done;
}

void LooperMainThreadRunner::runPosted(ml_async* handle) {
  std::packaged_task<void()> closure;
  {
    const std::lock_guard lock(g_pending_mutex);
    auto* runner = static_cast<LooperMainThreadRunner*>(ml_async_get_data(handle));
    if (runner == nullptr) return;
    closure = std::move(runner->pending_.extract(handle).mapped());
    ml_async_free(handle);
  }
  closure();
}

void LooperMainThreadRunner::RunLoop() {
  if (typ_ != Typ::kIO) OV_THROW(kGeneric, kNone, "attempt to run a non-IO loop");
  setThreadID();
  ml_loop_run(loop_);
}

void LooperMainThreadRunner::StopLoop() {
  if (typ_ != Typ::kIO) OV_THROW(kGeneric, kNone, "attempt to stop a non-IO loop");
  const auto stop = [this] { ml_loop_stop(loop_, 0); };
  if (OnSameThread()) {
    stop();
  } else {
    RunOnMainThreadSync(stop);
  }
}

}  // namespace orvane
