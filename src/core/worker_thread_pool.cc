#include "core/worker_thread_pool.h"

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/exceptions.h"
#include "platform/dispatch_queue.h"

namespace orvane {
namespace {

std::exception_ptr Refusal() {
  return std::make_exception_ptr(std::runtime_error("AppleWorkerThreadPool not running"));
}

void CancelAll(const std::vector<ContextPtr>& contexts) {
  for (const ContextPtr& ctx : contexts) ctx->Cancel();
}

}  // namespace

struct WorkerThreadPool::Task {
  ContextPtr ctx;
  ContextFunction function;
  // Only for a caller that takes the future: fulfilling a promise costs a system call.
  std::optional<std::promise<void>> promise;
  // What it was admitted for.
  SourceApplication app = SourceApplication::NONE;
};

WorkerThreadPool::WorkerThreadPool(ILogger* logger, ITaskErrorReporter* reporter,
                                   size_t thread_count, Priority priority)
    : LabelingLogger(logger, "WorkerThreadPool"),
      reporter_(reporter),
      thread_count_(thread_count),
      priority_(priority) {}

// A pool that cannot stop its threads must not go on: that ends the process.
WorkerThreadPool::~WorkerThreadPool() {  // NOLINT(bugprone-exception-escape): see above
  if (IsStopped()) return;
  if (queue_) {
    StdErrLogger::WriteLine(StrCat("WARNING: orvane::AppleWorkerThreadPool (name=\"", queue_label_,
                                   "\") was not stopped before destruction"));
  }
  Stop();
}

void WorkerThreadPool::Start(const ContextPtr& ctx, const std::string& name) {
  if (thread_count_ == 0) throw std::runtime_error("cannot initialize an empty threadpool");
  AppendPrefix("[" + name + "]");
  StartAppType(ctx);

  using Kind = DispatchQueue::Kind;
  using Quality = DispatchQueue::QualityOfService;
  std::lock_guard lock(mutex_);
  if (queue_) return;
  queue_label_ = "orvane_" + name;
  queue_ = std::make_unique<DispatchQueue>(
      queue_label_, thread_count_ == 1 ? Kind::kSerial : Kind::kConcurrent,
      priority_ == Priority::kBackground ? Quality::kBackground : Quality::kDefault);
}

void WorkerThreadPool::Stop() {
  std::unique_lock lock(mutex_);
  if (std::exchange(stopped_, true)) {
    throw std::runtime_error("Calling Stop on WorkerThreadPool that has been already shut down");
  }
  const std::vector<ContextPtr> running = runningContextsLocked(std::nullopt);
  DispatchQueue* const queue = queue_.get();
  lock.unlock();

  CancelAll(running);
  if (queue != nullptr) queue->Drain();
  stopHelperThreads(std::nullopt);
}

bool WorkerThreadPool::IsStopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void WorkerThreadPool::StartAppType(const ContextPtr& ctx) {
  std::lock_guard lock(mutex_);
  running_apps_.insert(ctx->GetSrcApp());
}

void WorkerThreadPool::StopAppType(const ContextPtr& ctx) {
  const SourceApplication app = ctx->GetSrcApp();
  std::unique_lock lock(mutex_);
  running_apps_.erase(app);
  const std::vector<ContextPtr> running = runningContextsLocked(app);
  lock.unlock();

  CancelAll(running);
  stopHelperThreads(app);

  lock.lock();
  contexts_changed_.wait(lock, [&] { return runningContextsLocked(app).empty(); });
}

bool WorkerThreadPool::isAppTypeStoppedLocked(SourceApplication app) const {
  return stopped_ || (app != SourceApplication::NONE && !running_apps_.contains(app));
}

std::vector<ContextPtr> WorkerThreadPool::runningContextsLocked(
    std::optional<SourceApplication> app) const {
  std::vector<ContextPtr> contexts;
  for (const Task& task : running_) {
    if (!app || task.app == *app) contexts.emplace_back(task.ctx);
  }
  return contexts;
}

std::future<void> WorkerThreadPool::PushTask(const ContextPtr& ctx, ContextFunction function) {
  // Held here: what a refused function holds is released outside the lock.
  std::promise<void> promise;
  std::future<void> future = promise.get_future();
  Tasks single;
  Task& task = single.emplace_back(
      Task{Context::NewWorkerThreadContext(ctx), std::move(function), std::move(promise)});
  if (const std::exception_ptr refusal = queue(single)) {
    if (std::optional<std::promise<void>>& held = task.promise) held->set_exception(refusal);
  }
  return future;
}

void WorkerThreadPool::PushTaskOrThrow(const ContextPtr& ctx, ContextFunction function) {
  PushTaskUnderOrThrow(Context::NewWorkerThreadContext(ctx), std::move(function));
}

void WorkerThreadPool::PushTaskUnderOrThrow(const ContextPtr& worker_ctx,
                                            ContextFunction function) {
  OV_REQUIRE_WORKER_THREAD(worker_ctx);
  Tasks single;
  single.emplace_back(Task{worker_ctx, std::move(function), {}});
  if (const std::exception_ptr refusal = queue(single)) std::rethrow_exception(refusal);
}

std::exception_ptr WorkerThreadPool::queue(Tasks& single) {
  const Tasks::iterator task = single.begin();
  task->app = task->ctx->GetSrcApp();
  // Small and trivially copyable, so the queue keeps it without an allocation of its own.
  const auto job = [this, task] { runTask(task); };
  static_assert(std::is_trivially_copyable_v<decltype(job)>);
  std::optional<DispatchQueue::Wakeup> wakeup;
  {
    std::lock_guard lock(mutex_);
    if (!queue_ || isAppTypeStoppedLocked(task->app)) return Refusal();
    // In before the job can run, which takes `mutex_` first.
    running_.splice(running_.end(), single, task);
    try {
      wakeup = queue_->AsyncWakingLater(job);
    } catch (...) {
      single.splice(single.end(), running_, task);
      // The platform refused a thread, and no thread of the queue is left to come to the task.
      OV_LOG_ERROR(task->ctx, "unable to queue a task: ",
                   ExceptionToErrorDesc("PushTask", std::current_exception()).printf());
      return std::current_exception();
    }
  }
  // The task takes `mutex_` first thing, so its thread is woken only now. The task may have run
  // and ended this pool by now: the wake-up touches only what the queue's threads share.
  (*wakeup)();
  return nullptr;
}

void WorkerThreadPool::runTask(Tasks::iterator task) noexcept {
  // Whoever stops the task's application may not have come to cancel its context yet.
  std::unique_lock lock(mutex_);
  const bool stopped = isAppTypeStoppedLocked(task->ctx->GetSrcApp());
  lock.unlock();
  if (stopped) task->ctx->Cancel();

  // The task itself, with its context, is destroyed after the function.
  Tasks removed;
  // Released on this thread, after the last use of the pool: it may be what keeps the pool alive.
  const ContextFunction function = std::move(task->function);
  std::exception_ptr failure;
  try {
    function(task->ctx);
  } catch (...) {
    failure = std::current_exception();
  }

  std::optional<std::promise<void>>& promise = task->promise;
  if (failure) {
    const ErrorDesc error = ExceptionToErrorDesc("PushTask_block_invoke", failure);
    if (promise) promise->set_exception(std::exchange(failure, nullptr));
    reportErr(task->ctx, error);
  } else if (promise) {
    promise->set_value();
  }
  removeTask(task, removed);
}

void WorkerThreadPool::reportErr(const ContextPtr& ctx, const ErrorDesc& error) noexcept {
  try {
    OV_LOG_ERROR(ctx, error.printf());
    if (reporter_ != nullptr) reporter_->ReportTaskError(ctx, error);
  } catch (...) {  // NOLINT(bugprone-empty-catch): see below
    // The reporter refuses while it shuts down. The task's future still has the error.
  }
}

void WorkerThreadPool::removeTask(Tasks::iterator task, Tasks& removed) {
  std::lock_guard lock(mutex_);
  removed.splice(removed.end(), running_, task);
  contexts_changed_.notify_all();
}

std::thread::id WorkerThreadPool::PushThread(const ContextPtr& ctx, ContextFunction function) {
  std::lock_guard lock(mutex_);
  if (isAppTypeStoppedLocked(ctx->GetSrcApp())) {
    OV_THROW(kTransient, kHelperThreadRefused,
             "WorkerThreadPool helper thread generation interrupted by shutdown");
  }
  std::lock_guard helper_lock(helper_mutex_);
  CancelableThread thread(ctx->GetSrcApp());
  const std::thread::id id = thread.SetThread(
      ctx, "helper_thread",
      [this, function = std::move(function)](const ContextPtr& own) { runHelper(own, function); });
  helper_threads_.emplace(id, std::move(thread));
  return id;
}

void WorkerThreadPool::runHelper(const ContextPtr& ctx, const ContextFunction& function) {
  try {
    function(ctx);
  } catch (const std::exception& e) {
    StdErrLogger::WriteLine(StrCat("helper thread failed with exception: ", e.what()));
  } catch (...) {
    StdErrLogger::WriteLine("helper thread failed with unknown exception");
  }
  // A thread cannot join itself. If this task is refused, the stop that refuses it does the
  // joining.
  PushTask(ctx, [this, ctx, id = std::this_thread::get_id()](const ContextPtr&) {
    joinHelperThread(id, ctx);
  });
}

void WorkerThreadPool::joinHelperThread(std::thread::id id, const ContextPtr& thread_ctx) {
  std::unique_lock lock(helper_mutex_);
  const auto found = helper_threads_.find(id);
  // If StopHelperThread came first, the id may already belong to a new thread.
  if (found == helper_threads_.end() || found->second.context() != thread_ctx.get()) return;
  CancelableThread thread = std::move(helper_threads_.extract(found).mapped());
  lock.unlock();
  thread.Join();
}

bool WorkerThreadPool::StopHelperThread(std::thread::id id) {
  std::unique_lock lock(helper_mutex_);
  const auto entry = helper_threads_.extract(id);
  lock.unlock();
  if (entry.empty()) return false;
  entry.mapped().Cancel();
  entry.mapped().Join();
  return true;
}

void WorkerThreadPool::CancelHelperThread(std::thread::id id) {
  std::unique_lock lock(helper_mutex_);
  const auto found = helper_threads_.find(id);
  if (found == helper_threads_.end()) return;
  const std::shared_ptr<Context> ctx = found->second.context();
  lock.unlock();
  ctx->Cancel();
}

void WorkerThreadPool::stopHelperThreads(std::optional<SourceApplication> app) {
  std::vector<CancelableThread> threads;
  std::unique_lock lock(helper_mutex_);
  for (auto it = helper_threads_.begin(); it != helper_threads_.end();) {
    const auto entry = it++;
    if (app && entry->second.source_app() != *app) continue;
    threads.push_back(std::move(helper_threads_.extract(entry).mapped()));
  }
  lock.unlock();

  for (CancelableThread& thread : threads) thread.Cancel();
  for (CancelableThread& thread : threads) thread.Join();
}

std::unique_ptr<WorkerThreadPool> CreateWorkerThreadPool(ILogger* logger,
                                                         ITaskErrorReporter* reporter,
                                                         size_t thread_count,
                                                         WorkerThreadPool::Priority priority) {
  return std::make_unique<WorkerThreadPool>(logger, reporter, thread_count, priority);
}

std::unique_ptr<WorkerThreadPool> CreateWorkerThread(ILogger* logger, ITaskErrorReporter* reporter,
                                                     WorkerThreadPool::Priority priority) {
  return CreateWorkerThreadPool(logger, reporter, 1, priority);
}

}  // namespace orvane
