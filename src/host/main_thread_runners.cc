#include "host/main_thread_runners.h"

#include <memory>

#include "core/exceptions.h"
#include "orvane/app.h"
#include "platform/looper.h"

namespace orvane {

void MainThreadRunnerBase::Post(std::function<void()> fn) {
  RunOnMainThread([fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {  // NOLINT(bugprone-empty-catch): nobody awaits it, as Post says
    }
  });
}

AppCommonMainThreadRunner::AppCommonMainThreadRunner(IAppCommon* app) : app_(app) { setThreadID(); }

std::future<void> AppCommonMainThreadRunner::RunOnMainThread(const std::function<void()>& fn) {
  const auto closure = std::make_shared<std::packaged_task<void()>>(fn);
  std::future<void> done = closure->get_future();
  app_->RunOnMainThread([closure] { (*closure)(); });
  return done;
}

LooperMainThreadRunner::LooperMainThreadRunner(Typ typ)
    : typ_(typ),
      loop_(ml_loop_create(typ == Typ::kHost ? ML_LOOP_HOST : ML_LOOP_IO)),
      handle_(loop_ == nullptr ? nullptr : ml_async_create(loop_, nullptr)) {
  if (handle_ == nullptr) {
    ml_loop_release(loop_);
    OV_THROW(kGeneric, kNone, "failed to create looper loop");
  }
  if (typ == Typ::kHost) setThreadID();
}

LooperMainThreadRunner::~LooperMainThreadRunner() {
  // The closures that have not run are destroyed here, and their promises break.
  ml_async_free(handle_);
  ml_loop_release(loop_);
}

std::future<void> LooperMainThreadRunner::RunOnMainThread(const std::function<void()>& fn) {
  // What the closure throws is kept in the future, so the loop has nothing to drop.
  const auto closure = std::make_shared<std::packaged_task<void()>>(fn);
  std::future<void> done = closure->get_future();
  ml_async_post_task(handle_, [closure] { (*closure)(); });
  return done;
}

// The loop drops what the closure throws, as Post says.
void LooperMainThreadRunner::Post(std::function<void()> fn) {
  ml_async_post_task(handle_, std::move(fn));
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
