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
      handle_(loop_ == nullptr ? nullptr : ml_async_create(loop_, runPosted)) {
  if (handle_ == nullptr) {
    ml_loop_release(loop_);
    OV_THROW(kGeneric, kNone, "failed to create looper loop");
  }
  ml_async_set_data(handle_, this);
  if (typ == Typ::kHost) setThreadID();
}

LooperMainThreadRunner::~LooperMainThreadRunner() {
  const std::lock_guard lock(g_pending_mutex);
  ml_async_free(handle_);
  ml_loop_release(loop_);
}

std::future<void> LooperMainThreadRunner::RunOnMainThread(const std::function<void()>& fn) {
  std::promise<void> promise;
  std::future<void> done = promise.get_future();
  post({fn, std::move(promise)});
  return done;
}

void LooperMainThreadRunner::Post(std::function<void()> fn) { post({std::move(fn), std::nullopt}); }

void LooperMainThreadRunner::post(Closure closure) {
  // Released after the lock, if the post is refused.
  std::optional<Closure> refused;
  // The post is made under the lock, so that the list and the posts stay one for one: every
  // delivery runs the oldest closure, and a closure left without a post would make each later one
  // wait for the next post. The handle lives as long as this runner, whose destructor cannot run
  // during this call.
  const std::lock_guard lock(g_pending_mutex);
  pending_.push_back(std::move(closure));
  try {
    ml_async_post(handle_);
  } catch (...) {
    // No delivery has come for it: those under way are for the closures before it.
    refused.emplace(std::move(pending_.back()));
    pending_.pop_back();
    throw;
  }
}

void LooperMainThreadRunner::Closure::operator()() {
  if (!done) {
    try {
      fn();
    } catch (...) {  // NOLINT(bugprone-empty-catch): nobody awaits it, as Post says
    }
    return;
  }
  try {
    fn();
  } catch (...) {
    done->set_exception(std::current_exception());
    return;
  }
  done->set_value();
}

void LooperMainThreadRunner::runPosted(ml_async* handle) {
  std::optional<Closure> closure;
  {
    const std::lock_guard lock(g_pending_mutex);
    auto* runner = static_cast<LooperMainThreadRunner*>(ml_async_get_data(handle));
    if (runner == nullptr || runner->pending_.empty()) return;
    closure.emplace(std::move(runner->pending_.front()));
    runner->pending_.pop_front();
  }
  (*closure)();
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
