#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "core/context.h"
#include "core/logging.h"
#include "core/timer_environment.h"

namespace orvane {

class WorkerThreadPool;

// Runs functions later. A timer thread, started with the first of them, pushes each onto a pool
// when it is due; those with one deadline go in the order of scheduling. A task that its pool
// refuses is dropped with a log line. Thread-safe.
class TimedDispatch : public LabelingLogger {
 public:
  using TaskId = uint64_t;

  // The environment and every pool must outlive Shutdown.
  TimedDispatch(const ITimerEnvironment* environment, WorkerThreadPool& default_pool);
  ~TimedDispatch() override;

  // `ctx_bools` are set on the context of the run. A null `pool` is the default pool.
  TaskId ScheduleTask(const ContextPtr& ctx, ContextFunction function,
                      std::chrono::milliseconds delay, Context::BoolValues ctx_bools = {},
                      WorkerThreadPool* pool = nullptr);
  TaskId ScheduleTask(const ContextPtr& ctx, ContextFunction function, UtcTime deadline,
                      Context::BoolValues ctx_bools = {}, WorkerThreadPool* pool = nullptr);

  // Does nothing for a task that has already been handed to its pool.
  void CancelTask(TaskId id);

  // To be called after the environment's clock was replaced or moved.
  void NotifyClockChanged();

  // Drops the tasks that are not yet due, and all that are scheduled later. May be called again.
  void Shutdown();

 private:
  struct Task {
    ContextPtr ctx;
    TaskId id;
    ContextFunction function;
    Context::BoolValues ctx_bools;
    WorkerThreadPool* pool;
  };
  using Tasks = std::multimap<UtcTime, Task>;

  void workerLoop();
  void handOver(Task task);
  // False once the timer is shut down.
  bool beginTurn();
  // Nothing if the wait was interrupted or there is no task.
  std::optional<Task> waitForDueTask();
  void wakeTimerThread();

  const ITimerEnvironment* const environment_;
  WorkerThreadPool& default_pool_;

  std::mutex mutex_;
  std::condition_variable wake_up_;
  Tasks tasks_;
  TaskId next_id_ = 0;
  // The timer thread must look at the tasks and the clock again.
  bool changed_ = false;
  bool shut_down_ = false;
  std::thread timer_thread_;
  std::once_flag shutdown_once_;
};

}  // namespace orvane
