// Named periodic jobs of one user.

#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/logging.h"
#include "core/timer_environment.h"

namespace orvane::background_task {

struct TaskSettings {
  std::string name;
  // From the end of one run to the next.
  std::chrono::seconds period{};
  // The largest random addition to each delay.
  std::chrono::seconds jitter{};
};

class IBackgroundTask {
 public:
  virtual ~IBackgroundTask() = default;

  // Runs on a worker. `ctx` carries the device key if one is loaded. A standard exception ends this
  // run only.
  virtual void Run(const ContextPtr& ctx) = 0;
  virtual TaskSettings Settings() const = 0;
};

// Keeps exactly one run of each job pending, on the environment's TimedDispatch, and lets no two
// runs of a job overlap: one that comes due while another is under way is put off until that one
// has ended, however many come meanwhile. Thread-safe. Must be owned by a shared_ptr; a run that
// comes due after the manager is gone does nothing.
class BackgroundTaskManager : public LabelingLogger,
                              public std::enable_shared_from_this<BackgroundTaskManager> {
 public:
  // Both arguments must outlive the manager.
  BackgroundTaskManager(const ITimerEnvironment* environment, const DeviceKeyProvider& provider);

  // The first run comes after the jitter alone. Throws if the name is taken, or after Shutdown.
  void RegisterTask(const ContextPtr& ctx, std::unique_ptr<IBackgroundTask> task);

  // Replaces the job's pending run; while a run is under way, a trigger without delay asks for one
  // right after it instead. Ignores an unknown name; throws after Shutdown.
  void TriggerTaskAfter(const ContextPtr& ctx, const std::string& name, std::chrono::seconds delay);
  void TriggerTaskNow(const ContextPtr& ctx, const std::string& name);

  bool HasTask(const std::string& name) const;
  bool IsShutdown() const;

  // Pending runs still happen if they come due, but none is scheduled after them.
  void Shutdown(const ContextPtr& ctx);

 private:
  struct TaskEntry {
    std::shared_ptr<IBackgroundTask> task;
    uint64_t timer_id = 0;
    // Counts the job's schedulings. Only the run of the latest one schedules the next.
    uint64_t round = 0;
    bool running = false;
    // A run came due while this one was under way.
    bool run_again = false;
  };

  void scheduleTaskLocked(const ContextPtr& ctx, const std::string& name,
                          std::chrono::seconds delay);
  ContextFunction MakeTimedDispatchWrapper(const std::string& name, uint64_t round);
  ContextPtr withDeviceKey(const ContextPtr& ctx) const;
  void runTask(const ContextPtr& ctx, const std::string& name, uint64_t round);
  // Null if another run of the job is under way.
  std::shared_ptr<IBackgroundTask> beginRun(const std::string& name);
  void rescheduleTask(const ContextPtr& ctx, const std::string& name, uint64_t round);

  const ITimerEnvironment* const environment_;
  const DeviceKeyProvider& provider_;

  // Taken before the TimedDispatch's, and never held while a job runs.
  mutable std::mutex mutex_;
  bool shut_down_ = false;
  std::map<std::string, TaskEntry> tasks_;
};

}  // namespace orvane::background_task
