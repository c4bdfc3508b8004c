/*
 * Keeps tasks sorted by deadline and hands each to a worker pool when the environment's clock says
 * it is due. One timer thread loops: it clears changed_, waits for the earliest deadline, and then
 * either hands over the due task or starts again because something changed. Scheduling and
 * NotifyClockChanged set changed_ under mutex_ and wake that thread; cancelling only sets it.
 * Tasks are pushed onto their pools without holding mutex_.
 */
#include "core/timed_dispatch.h"

#include <algorithm>
#include <utility>

#include "core/exceptions.h"
#include "core/push_task.h"
#include "core/worker_thread_pool.h"

namespace orvane {
namespace {

// How long the timer thread sleeps when it has no task.
constexpr std::chrono::hours kIdleWait{1};

// Anything longer could overflow the deadline.
constexpr std::chrono::milliseconds kLongestDelay = std::chrono::years(100);

}  // namespace

TimedDispatch::TimedDispatch(const ITimerEnvironment* environment, WorkerThreadPool& default_pool)
    : LabelingLogger(environment->GetLog(), "TimedDispatch"),
      environment_(environment),
      default_pool_(default_pool) {}

TimedDispatch::~TimedDispatch() { Shutdown(); }

TimedDispatch::TaskId TimedDispatch::ScheduleTask(const ContextPtr& ctx, ContextFunction function,
                                                  std::chrono::milliseconds delay,
                                                  Context::BoolValues ctx_bools,
                                                  WorkerThreadPool* pool) {
  // A delay beyond either bound is cut to it. A negative one gives a deadline that has already
  // passed.
  const UtcTime deadline =
      environment_->GetClock()->UTCnow() + std::clamp(delay, -kLongestDelay, kLongestDelay);
  return ScheduleTask(ctx, std::move(function), deadline, std::move(ctx_bools), pool);
}

TimedDispatch::TaskId TimedDispatch::ScheduleTask(const ContextPtr& ctx, ContextFunction function,
                                                  UtcTime deadline, Context::BoolValues ctx_bools,
                                                  WorkerThreadPool* pool) {
  std::unique_lock lock(mutex_);
  const TaskId id = next_id_++;
  // The id is taken first, so callers get distinct ids even after shutdown, when the function is
  // let go without a run.
  if (shut_down_) return id;
  // Started under the lock, so that two first callers cannot both start it and Shutdown cannot
  // miss it.
  if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { workerLoop(); });
  // A multimap puts equal keys behind those already present, which keeps the order of scheduling.
  tasks_.emplace(deadline, Task{ctx, id, std::move(function), std::move(ctx_bools),
                                pool != nullptr ? pool : &default_pool_});
  changed_ = true;
  lock.unlock();
  wakeTimerThread();
  return id;
}

void TimedDispatch::CancelTask(TaskId id) {
  // Declared before the lock: what the function holds is released outside it.
  Tasks::node_type canceled;
  std::lock_guard lock(mutex_);
  // A linear search, since the map is ordered by deadline and not by id.
  const auto found =
      std::ranges::find(tasks_, id, [](const auto& entry) { return entry.second.id; });
  if (found == tasks_.end()) return;
  canceled = tasks_.extract(found);
  // The timer thread need not wake early, but its deadline may have been this task's.
  changed_ = true;
}

void TimedDispatch::NotifyClockChanged() {
  std::unique_lock lock(mutex_);
  changed_ = true;
  lock.unlock();
  wakeTimerThread();
}

void TimedDispatch::Shutdown() {
  // Declared outside the lambda, so that the functions are destroyed after the lock is released
  // and the thread has ended.
  Tasks dropped;
  // A second caller that comes during the first call waits here until the thread is joined.
  std::call_once(shutdown_once_, [&] {
    std::unique_lock lock(mutex_);
    shut_down_ = true;
    dropped.swap(tasks_);
    // Taken under the lock because ScheduleTask writes timer_thread_ there; shut_down_ keeps it
    // from starting another.
    std::thread thread = std::move(timer_thread_);
    lock.unlock();
    if (!thread.joinable()) return;
    wakeTimerThread();
    thread.join();
  });
}

void TimedDispatch::wakeTimerThread() { environment_->GetClock()->cond_notify_all(&wake_up_); }

void TimedDispatch::workerLoop() {
  while (beginTurn()) {
    if (std::optional<Task> task = waitForDueTask()) handOver(std::move(*task));
  }
}

void TimedDispatch::handOver(Task task) {
  // The flags go onto a clone, so that the caller's context stays as it was.
  const ContextPtr ctx = task.ctx->Clone();
  ctx->SetBoolValues(task.ctx_bools);
  try {
    PushTaskOrThrow(*task.pool, ctx, std::move(task.function));
  } catch (...) {
    // Nothing may end this thread but Shutdown.
    OV_LOG_ERROR(ctx, "dropped task ", task.id, ": ",
                 ExceptionToErrorDesc(__func__, std::current_exception()).printf());
  }
}

bool TimedDispatch::beginTurn() {
  std::lock_guard lock(mutex_);
  // Cleared before the clock and the tasks are read, so that a change made from here on ends the
  // coming wait.
  changed_ = false;
  return !shut_down_;
}

std::optional<TimedDispatch::Task> TimedDispatch::waitForDueTask() {
  // The environment has a lock of its own. A clock that is replaced from here on sets changed_.
  IClock* const clock = environment_->GetClock();
  std::unique_lock lock(mutex_);
  // Without a task the wait still ends after an hour, and the loop just begins another turn.
  const UtcTime deadline = tasks_.empty() ? clock->UTCnow() + kIdleWait : tasks_.begin()->first;
  const bool interrupted =
      clock->cond_wait_until(&wake_up_, lock, deadline, [this] { return shut_down_ || changed_; });
  // An interruption goes before a due task: another task may be the earliest by now, or the clock
  // may have moved.
  if (interrupted || tasks_.empty()) return std::nullopt;
  return std::move(tasks_.extract(tasks_.begin()).mapped());
}

}  // namespace orvane
