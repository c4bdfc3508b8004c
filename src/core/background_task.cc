/*
 * Runs named jobs repeatedly by chaining one-shot timers: each finished run schedules its
 * successor. A timer callback goes through runTask, which claims the job in beginRun, runs it
 * without the lock and hands over to rescheduleTask. The mutex guards the job table, and the round
 * number in each entry tells a finishing run whether a newer schedule has replaced its own.
 */
#include "core/background_task.h"

#include <gsl/narrow>
#include <utility>

#include "core/exceptions.h"
#include "core/insecure_rand.h"
#include "core/timed_dispatch.h"

namespace orvane::background_task {
namespace {

std::chrono::seconds RandomAddition(const TaskSettings& settings) {
  // The narrowing throws on a negative jitter or one that does not fit in 32 bits.
  return std::chrono::seconds(InsecureRand(gsl::narrow<uint32_t>(settings.jitter.count())));
}

}  // namespace

BackgroundTaskManager::BackgroundTaskManager(const ITimerEnvironment* environment,
                                             const DeviceKeyProvider& provider)
    : LabelingLogger(environment->GetLog(), "BackgroundTaskManager"),
      environment_(environment),
      provider_(provider) {}

void BackgroundTaskManager::RegisterTask(const ContextPtr& ctx,
                                         std::unique_ptr<IBackgroundTask> task) {
  const TaskSettings settings = task->Settings();
  const std::chrono::seconds first_delay = RandomAddition(settings);
  std::lock_guard lock(mutex_);
  if (shut_down_) OV_THROW(kGeneric, kBackgroundTasksShutdown, "shutdown");
  if (tasks_.contains(settings.name)) {
    OV_THROW_INTERNAL(kGeneric, kBackgroundTaskExists, "task already exists: ", settings.name);
  }
  tasks_[settings.name].task = std::move(task);
  scheduleTaskLocked(ctx, settings.name, first_delay);
}

void BackgroundTaskManager::TriggerTaskAfter(const ContextPtr& ctx, const std::string& name,
                                             std::chrono::seconds delay) {
  std::lock_guard lock(mutex_);
  if (shut_down_) OV_THROW(kGeneric, kBackgroundTasksShutdown, "shutdown");
  const auto entry = tasks_.find(name);
  if (entry == tasks_.end()) return;
  // Due at once, but one is under way: the one that follows it is the one asked for.
  if (entry->second.running && delay <= std::chrono::seconds::zero()) {
    entry->second.run_again = true;
    return;
  }
  // With a positive delay this also happens during a run. The round moves on, so the run under way
  // will not add its periodic successor.
  scheduleTaskLocked(ctx, name, delay);
}

void BackgroundTaskManager::TriggerTaskNow(const ContextPtr& ctx, const std::string& name) {
  TriggerTaskAfter(ctx, name, std::chrono::seconds::zero());
}

bool BackgroundTaskManager::HasTask(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return tasks_.contains(name);
}

bool BackgroundTaskManager::IsShutdown() const {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

void BackgroundTaskManager::Shutdown(const ContextPtr& /*ctx*/) {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
}

void BackgroundTaskManager::scheduleTaskLocked(const ContextPtr& ctx, const std::string& name,
                                               std::chrono::seconds delay) {
  TaskEntry& entry = tasks_.at(name);
  TimedDispatch* const timer = environment_->GetTimedDispatch();
  // At round 0 nothing has been scheduled yet, and timer_id is not a real id.
  if (entry.round > 0) timer->CancelTask(entry.timer_id);
  // The callback carries the number that the entry takes on below. Both happen under the mutex, so
  // even a run that starts at once compares its round only after the increment.
  entry.timer_id = timer->ScheduleTask(Context::NewWorkerThreadContext(ctx),
                                       MakeTimedDispatchWrapper(name, entry.round + 1), delay);
  ++entry.round;
}

ContextFunction BackgroundTaskManager::MakeTimedDispatchWrapper(const std::string& name,
                                                                uint64_t round) {
  // A weak pointer keeps pending timers from prolonging the manager's life; once locked, it holds
  // the manager until the run has ended.
  return [weak_self = std::weak_ptr(shared_from_this()), name, round](const ContextPtr& ctx) {
    if (const auto self = weak_self.lock()) self->runTask(self->withDeviceKey(ctx), name, round);
  };
}

ContextPtr BackgroundTaskManager::withDeviceKey(const ContextPtr& ctx) const {
  try {
    return ctx->CloneWithDeviceKey(&provider_);
  } catch (const std::exception& e) {
    // A job still runs without the key, on the context as it came.
    OV_LOG_DEBUG(ctx, "unable to get device key for task: ", e.what());
    return ctx;
  }
}

void BackgroundTaskManager::runTask(const ContextPtr& ctx, const std::string& name,
                                    uint64_t round) {
  const std::shared_ptr<IBackgroundTask> task = beginRun(name);
  if (!task) return;
  try {
    task->Run(ctx);
  } catch (const std::exception& e) {
    OV_LOG_DEBUG(ctx, "unable to run task: ", e.what());
  } catch (...) {
    OV_LOG_DEBUG(ctx, "unable to run task: unknown exception");
  }
  // Reached after a failed run too; otherwise `running` would stay set and the job would never run
  // again.
  rescheduleTask(ctx, name, round);
}

std::shared_ptr<IBackgroundTask> BackgroundTaskManager::beginRun(const std::string& name) {
  std::lock_guard lock(mutex_);
  TaskEntry& entry = tasks_.at(name);
  if (entry.running) {
    // This run's timer is spent and its round is newer than that of the run under way, so without
    // the flag neither would schedule a successor.
    entry.run_again = true;
    return nullptr;
  }
  entry.running = true;
  return entry.task;
}

void BackgroundTaskManager::rescheduleTask(const ContextPtr& ctx, const std::string& name,
                                           uint64_t round) {
  std::lock_guard lock(mutex_);
  TaskEntry& entry = tasks_.at(name);
  entry.running = false;
  const bool again = std::exchange(entry.run_again, false);
  if (shut_down_ || ctx->IsCanceled()) return;
  if (again) return scheduleTaskLocked(ctx, name, {});
  // If round 3 is running and a trigger with a delay makes it 4, then 3 != 4 and the pending run
  // of round 4 is left in place.
  if (entry.round != round) return;
  const TaskSettings settings = entry.task->Settings();
  scheduleTaskLocked(ctx, name, settings.period + RandomAddition(settings));
}

}  // namespace orvane::background_task
