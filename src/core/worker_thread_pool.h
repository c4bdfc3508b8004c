#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/cancelable_thread.h"
#include "core/context.h"
#include "core/logging.h"
#include "orvane/errors.h"

namespace orvane {

class DispatchQueue;

// Tells the host of a task that failed.
class ITaskErrorReporter {
 public:
  virtual ~ITaskErrorReporter() = default;

  // Called on the task's thread. What it throws is dropped.
  virtual void ReportTaskError(const ContextPtr& ctx, const ErrorDesc& error) = 0;
};

// Runs tasks off the host's main thread, each under a worker context of its own.
//
// A pool of one thread runs its tasks one at a time, in order. A larger count is no upper bound:
// tasks may wait for other tasks of their pool.
//
// Work is admitted by source application: NONE always, any other between its StartAppType and
// StopAppType. Stopping never discards a task. It cancels the task's context and waits for it.
//
// Thread-safe.
class WorkerThreadPool : public LabelingLogger {
 public:
  enum class Priority { kNormal = 0, kBackground = 1, kDefault = 2 };

  // `reporter` may be null. It and `logger` must outlive Stop.
  WorkerThreadPool(ILogger* logger, ITaskErrorReporter* reporter, size_t thread_count,
                   Priority priority);
  // Warns and stops if the pool is still running.
  ~WorkerThreadPool() override;

  // Also starts the source application of `ctx`. A pool is started once.
  void Start(const ContextPtr& ctx, const std::string& name);

  // Returns when all tasks and helper threads have ended, so it is not for a task to call. Throws
  // std::runtime_error the second time.
  void Stop();
  bool IsStopped() const;

  // These act on the source application of `ctx`. StopAppType returns when its tasks and helper
  // threads have ended, so it is not for one of them to call.
  void StartAppType(const ContextPtr& ctx);
  void StopAppType(const ContextPtr& ctx);

  // Queues `function`. The future may be dropped. What the function throws goes to the future and
  // to the reporter. Nothing is thrown: a refusal is in the future, as a std::runtime_error if the
  // pool or the application is stopped, or as the platform's std::system_error, logged, if it
  // refused the thread that the task needed.
  std::future<void> PushTask(const ContextPtr& ctx, ContextFunction function);
  // PushTask for a caller that does not await the function: the refusal is thrown, and what the
  // function throws goes to the reporter only.
  void PushTaskOrThrow(const ContextPtr& ctx, ContextFunction function);
  // PushTaskOrThrow, but the function runs under `worker_ctx` itself rather than under a copy with
  // a canceler of its own: for a fresh worker context that no other thread holds and nothing else
  // cancels. Throws InternalError for a context of another kind of thread.
  void PushTaskUnderOrThrow(const ContextPtr& worker_ctx, ContextFunction function);

  // Runs `function` on a helper thread of its own. Throws ClientException if the pool or the source
  // application is stopped.
  std::thread::id PushThread(const ContextPtr& ctx, ContextFunction function);
  // Cancels and joins; false if there is no such thread.
  bool StopHelperThread(std::thread::id id);
  // Cancels without waiting.
  void CancelHelperThread(std::thread::id id);

 private:
  struct Task;
  // A task is one node, made outside the lock and moved into `running_` when it is queued, so that
  // queueing it allocates nothing more.
  using Tasks = std::list<Task>;

  // Moves the one task of `single` into `running_`. Returns the refusal, if the task was refused:
  // then it is left in `single`.
  std::exception_ptr queue(Tasks& single);
  void runTask(Tasks::iterator task) noexcept;
  void reportErr(const ContextPtr& ctx, const ErrorDesc& error) noexcept;
  // Takes the task out of `running_`; it is destroyed with `removed`, outside the lock.
  void removeTask(Tasks::iterator task, Tasks& removed);
  bool isAppTypeStoppedLocked(SourceApplication app) const;
  // Without an application: those of all.
  std::vector<ContextPtr> runningContextsLocked(std::optional<SourceApplication> app) const;
  void stopHelperThreads(std::optional<SourceApplication> app);
  void runHelper(const ContextPtr& ctx, const ContextFunction& function);
  void joinHelperThread(std::thread::id id, const ContextPtr& thread_ctx);

  ITaskErrorReporter* const reporter_;
  const size_t thread_count_;
  const Priority priority_;

  // Taken before helper_mutex_, and never held while a task runs.
  mutable std::mutex mutex_;
  std::condition_variable contexts_changed_;
  bool stopped_ = false;
  std::string queue_label_;
  std::set<SourceApplication> running_apps_;
  // The tasks that are queued or running, each with the application that it was admitted for.
  Tasks running_;
  // Null until Start.
  std::unique_ptr<DispatchQueue> queue_;

  std::mutex helper_mutex_;
  std::map<std::thread::id, CancelableThread> helper_threads_;
};

// The pools are not started yet.
std::unique_ptr<WorkerThreadPool> CreateWorkerThreadPool(
    ILogger* logger, ITaskErrorReporter* reporter, size_t thread_count,
    WorkerThreadPool::Priority priority = WorkerThreadPool::Priority::kNormal);
std::unique_ptr<WorkerThreadPool> CreateWorkerThread(
    ILogger* logger, ITaskErrorReporter* reporter,
    WorkerThreadPool::Priority priority = WorkerThreadPool::Priority::kNormal);

}  // namespace orvane
