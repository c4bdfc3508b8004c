#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/worker_thread_pool.h"
#include "host/secret_store_wrappers.h"
#include "host/task.h"
#include "orvane/errors.h"
#include "orvane/main_thread_runner.h"

namespace orvane {

class MainThreadRunnerBase;
struct MeetingDesc;
struct MeetingParticipant;

// The queue through which an entry object's callbacks reach the host's main thread. Always owned by
// a shared_ptr. It borrows the host objects and calls none of them with a lock held, so a callback
// may call back in.
//
// Operations marked "main thread" demand a main-thread context; the others are for any thread.
class Manager : public ITaskErrorReporter, public std::enable_shared_from_this<Manager> {
 public:
  using Runner = std::shared_ptr<IMainThreadRunner>;

  Manager(Runner runner, IWexaApp* app, ISecretStore* store, IMemoryStore* memory_store);
  Manager(Runner runner, IWexaApp* app, ISecretStore* store, IDedicatedSecretStore* dedicated);
  Manager(Runner runner, IWexaApp* app, ISecretStore* store, IMemoryStore* memory_store,
          IDedicatedSecretStore* dedicated);
  Manager(Runner runner, IWexaAppService* app, ISecretStore* store);
  Manager(Runner runner, IWexaAppService* app, ISecretStore* store,
          IDedicatedSecretStore* dedicated);
  Manager(Runner runner, IWexaAppEscrowService* app, ISecretStore* store,
          IDedicatedSecretStore* dedicated);
  Manager(Runner runner, wmail::IWmailApp* app, ISecretStore* store);
  Manager(Runner runner, IWexaPhoneApp* app, ISecretStore* store);
  // `app` serves every source application.
  Manager(Runner runner, IAppCommon* app, ISecretStore* store);
  ~Manager() override;

  // Queues the task; tasks run in the order of their pushes. Throws after Shutdown, for a task of a
  // meeting that has been left, and for a task that an escrowee's Manager does not allow.
  virtual void PushTask(const ContextPtr& ctx, const std::shared_ptr<Task>& task);

  // RunTaskOnMainThread for a main-thread context, else PushTask.
  virtual void PushOrRunTask(const ContextPtr& ctx, const std::shared_ptr<Task>& task);

  template <typename T, typename... Args>
  void PushNewTask(const ContextPtr& ctx, Args&&... args) {
    PushTask(ctx, std::make_shared<T>(std::forward<Args>(args)...));
  }
  template <typename T, typename... Args>
  void PushOrRunNewTask(const ContextPtr& ctx, Args&&... args) {
    PushOrRunTask(ctx, std::make_shared<T>(std::forward<Args>(args)...));
  }

  // Main thread. Runs the task now, ahead of the queue and even after Shutdown, with its AfterRun;
  // its follow-ups are queued, unless the Manager has shut down. What it throws goes to the host
  // and not to the caller.
  void RunTaskOnMainThread(const ContextPtr& ctx, const std::shared_ptr<Task>& task);
  // RunTaskOnMainThread for a caller that answers the host's failure itself: what the task throws
  // goes to the caller and not to the host.
  void CallTaskOnMainThread(const ContextPtr& ctx, const std::shared_ptr<Task>& task);

  // Main thread. Empties the queue; with `flush`, drops the tasks that are not flushable. Returns
  // whether any task ran.
  virtual bool ExecuteQueue(const ContextPtr& ctx, bool flush);

  // Main thread. Refuses all further tasks and flushes the queue. Only the first call counts.
  virtual void Shutdown(const ContextPtr& ctx);

  // Calls `fn` later on the main thread, with a main-thread clone of `ctx`, if the Manager is still
  // usable then. What it throws is dropped.
  void PostToMainThread(const ContextPtr& ctx, ContextFunction fn);

  // Not shut down, and there is a host for the context's source application.
  bool IsUsable(const ContextPtr& ctx) const;

  // The host of the context's source application; null when there is none.
  IAppCommon* AppCommon(const ContextPtr& ctx) const;
  IAppIPC* AppIPC(const ContextPtr& ctx) const;

  // Null clears; replacing one host with another throws.
  void SetWmailApp(wmail::IWmailApp* app);
  void SetVoicemailApp(voicemail::IVoicemailApp* app);
  voicemail::IVoicemailApp* GetVoicemailApp() const { return voicemail_app_; }

  // Keeps an adapter that serves as a host alive as long as the Manager.
  void RetainProxyApp(std::shared_ptr<IAppCommon> app);

  // An escrowee's Manager is in one-shot mode: it takes only tasks that are allowed there, so that
  // nothing done with the escrowee's keys can pass for a notice about the administrator.
  void SetIsEscroweeManager(bool is_escrowee) { oneshot_ = is_escrowee; }
  bool IsEscroweeManager() const { return oneshot_; }

  ManagerSecretStoreWrapper* GetSecretStore() { return &secret_store_; }
  Status CheckDedicatedSecretStoreUsable() const;
  void SetIsDev(bool is_dev);

  Runner GetMainThreadRunner() const { return runner_; }

  // From ShutdownMeeting until JoinMeeting, that participant's meeting tasks are refused and the
  // queued ones skipped.
  void ShutdownMeeting(const MeetingDesc& desc, const MeetingParticipant& participant);
  void JoinMeeting(const MeetingDesc& desc, const MeetingParticipant& participant);

  // Main thread. Removes that participant's queued OnParticipantInfoChangedTasks and counts them.
  int ClearOPICs(const ContextPtr& ctx, const MeetingDesc& desc,
                 const MeetingParticipant& participant);

  // Main thread. A task that asks for it is kept until the first drain after this delay.
  void SetTaskDelayMs(std::chrono::milliseconds delay) { task_delay_ = delay; }
  size_t NumDelayedTasks() const { return delayed_tasks_.size(); }

  // Queues an OnOrvaneErrorTask.
  void ReportTaskError(const ContextPtr& ctx, const ErrorDesc& error) override;

 protected:
  // Throws after Shutdown, and for a task of a meeting that has been left.
  void enqueue(const std::shared_ptr<Task>& task);

 private:
  using Anchor = std::shared_ptr<Manager>;

  struct DelayedTask {
    std::shared_ptr<Task> task;
    std::chrono::steady_clock::time_point added;
  };
  class DrainTicket;
  enum class Drain : uint8_t { kNone, kPosting, kPosted };
  // What a pushed task is to post.
  enum class DrainToPost : uint8_t { kNone, kClaimed, kUnclaimed };

  // One for each source application.
  static constexpr size_t kApplications = 7;

  Manager(Runner runner, const TaskInput& hosts, IAppCommon* app, ISecretStore* store);
  void addDedicatedStore(IDedicatedSecretStore* dedicated, IAppCommon* app);

  void checkOnEscrowAllowList(const Task& task) const;
  bool isShutDown() const;
  std::shared_ptr<Anchor> getAnchor();  // Null after Shutdown.
  // As enqueue, and claims the drain of `app` if nobody has.
  DrainToPost enqueueClaimingDrain(const std::shared_ptr<Task>& task, SourceApplication app);
  // Takes the task out of the queue; false if a drain has taken it.
  bool withdraw(const std::shared_ptr<Task>& task);
  void enqueueLocked(const std::shared_ptr<Task>& task);
  void postDrain(const ContextPtr& main_ctx, SourceApplication app, DrainToPost drain);
  // What a posted closure does first, on the main thread: frees the claim of `ticket`, if any, and
  // tells whether the Manager is usable, as IsUsable does, with one look under the lock.
  bool beginPosted(DrainTicket* ticket, const ContextPtr& main_ctx);
  // `main_ctx` is a main-thread context, which the closure keeps.
  void post(const ContextPtr& main_ctx, ContextFunction fn, std::shared_ptr<DrainTicket> ticket);
  std::shared_ptr<Task> dequeue();
  bool doExecuteQueue(const ContextPtr& ctx, bool flush);
  const char* reasonToSkip(const Task& task, bool flush) const;
  void logSkipped(const ContextPtr& ctx, const std::string& line) const noexcept;
  void runQueued(const std::shared_ptr<Task>& task, bool flush);
  // Run, AfterRun and the follow-ups, at once. Throws what the task throws.
  void runNow(const ContextPtr& ctx, Task& task);
  void clearDelayedTasks();
  TaskInput getTaskInput(const ContextPtr& ctx);
  void reportErr(const ContextPtr& ctx, const ErrorDesc& error) const noexcept;

  const Runner runner_;
  // The same, if it is one of ours.
  MainThreadRunnerBase* const own_runner_;
  const TaskInput hosts_;  // As constructed; `app_common` only if it serves everybody.
  std::atomic<wmail::IWmailApp*> wmail_app_;
  std::atomic<voicemail::IVoicemailApp*> voicemail_app_ = nullptr;
  ManagerSecretStoreWrapper secret_store_;
  std::unique_ptr<ManagerDedicatedSecretStoreWrapper> dedicated_store_;
  const std::unique_ptr<ShutdownMeetings> shutdown_meetings_;
  std::atomic<bool> oneshot_ = false;

  // One lock for the flag and the queue, so that no task can slip in behind the flush.
  mutable std::mutex mutex_;
  bool shut_down_ = false;
  std::deque<std::shared_ptr<Task>> queue_;
  // For each source application, the drain that has been claimed and has not begun. Once posted,
  // it will run whatever is queued meanwhile, and whether the Manager is usable depends only on the
  // application, so a task of the same application that is pushed meanwhile posts none of its own.
  // While the runner has not yet taken it, it may still refuse it: a task pushed then posts a drain
  // that claims nothing.
  std::array<Drain, kApplications> drains_{};
  std::vector<std::shared_ptr<IAppCommon>> proxy_apps_;
  // Posted closures keep the Manager alive through this, and the Manager keeps their runner alive.
  // Shutdown cuts that cycle, as the host may never pump again.
  std::weak_ptr<Anchor> anchor_;

  // Main thread only.
  std::deque<DelayedTask> delayed_tasks_;
  std::chrono::milliseconds task_delay_ = std::chrono::seconds(30);
};

inline void RunOnMainThread(const ContextPtr& ctx, const std::shared_ptr<Manager>& manager,
                            ContextFunction fn) {
  manager->PostToMainThread(ctx, std::move(fn));
}

}  // namespace orvane
