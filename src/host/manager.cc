#include "host/manager.h"

#include <algorithm>

#include "core/exceptions.h"
#include "core/logging.h"
#include "host/app_logger.h"
#include "host/common_tasks.h"
#include "host/main_thread_runners.h"
#include "host/meeting_tasks.h"
#include "host/shutdown_meetings.h"
#include "orvane/escrow.h"
#include "orvane/phone.h"
#include "orvane/service.h"

namespace orvane {
namespace {

template <typename App>
void SetOnce(std::atomic<App*>& slot, App* app, const char* operation) {
  App* vacant = nullptr;
  if (app == nullptr) {
    slot = nullptr;
  } else if (!slot.compare_exchange_strong(vacant, app)) {
    OV_THROW_AS(operation, kGeneric, kNone, "cannot reset app once set");
  }
}

bool HasLeft(const ShutdownMeetings& meetings, const MeetingTask& task) {
  return meetings.IsMeetingShutdown(task.GetMeetingDesc(), task.GetMeetingParticipant());
}

}  // namespace

Manager::Manager(Runner runner, const TaskInput& hosts, IAppCommon* app, ISecretStore* store)
    : runner_(std::move(runner)),
      own_runner_(dynamic_cast<MainThreadRunnerBase*>(runner_.get())),
      hosts_(hosts),
      wmail_app_(hosts.wmail_app),
      secret_store_(store, app),
      shutdown_meetings_(std::make_unique<ShutdownMeetings>()) {}

Manager::Manager(Runner runner, IWexaApp* app, ISecretStore* store, IMemoryStore* memory_store)
    : Manager(std::move(runner), {.meeting_app = app, .memory_store = memory_store}, app, store) {}

Manager::Manager(Runner runner, IWexaApp* app, ISecretStore* store,
                 IDedicatedSecretStore* dedicated)
    : Manager(std::move(runner), app, store, nullptr, dedicated) {}

Manager::Manager(Runner runner, IWexaApp* app, ISecretStore* store, IMemoryStore* memory_store,
                 IDedicatedSecretStore* dedicated)
    : Manager(std::move(runner), app, store, memory_store) {
  addDedicatedStore(dedicated, app);
}

Manager::Manager(Runner runner, IWexaAppService* app, ISecretStore* store)
    : Manager(std::move(runner), {.service_app = app}, app, store) {}

Manager::Manager(Runner runner, IWexaAppService* app, ISecretStore* store,
                 IDedicatedSecretStore* dedicated)
    : Manager(std::move(runner), app, store) {
  addDedicatedStore(dedicated, app);
}

Manager::Manager(Runner runner, IWexaAppEscrowService* app, ISecretStore* store,
                 IDedicatedSecretStore* dedicated)
    : Manager(std::move(runner), {.escrow_app = app}, app, store) {
  addDedicatedStore(dedicated, app);
}

Manager::Manager(Runner runner, wmail::IWmailApp* app, ISecretStore* store)
    : Manager(std::move(runner), {.wmail_app = app}, app, store) {}

Manager::Manager(Runner runner, IWexaPhoneApp* app, ISecretStore* store)
    : Manager(std::move(runner), {.phone_app = app}, app, store) {}

Manager::Manager(Runner runner, IAppCommon* app, ISecretStore* store)
    : Manager(std::move(runner), {.app_common = app}, app, store) {}

Manager::~Manager() = default;

void Manager::addDedicatedStore(IDedicatedSecretStore* dedicated, IAppCommon* app) {
  dedicated_store_ = std::make_unique<ManagerDedicatedSecretStoreWrapper>(dedicated, app);
}

// Frees the claim on a posted drain when the drain begins, or when the closure is dropped unrun (a
// refused post, or a host that never gets to it), so that the next task posts a drain of its own.
class Manager::DrainTicket {
 public:
  DrainTicket(std::weak_ptr<Manager> manager, size_t app)
      : manager_(std::move(manager)), app_(app) {}
  DrainTicket(const DrainTicket&) = delete;
  DrainTicket& operator=(const DrainTicket&) = delete;
  // Most tickets are released by their drain by then.
  ~DrainTicket() {
    if (!released_) Release();
  }

  void Release() {
    if (released_.exchange(true)) return;
    if (const std::shared_ptr<Manager> manager = manager_.lock()) {
      const std::lock_guard lock(manager->mutex_);
      manager->drains_[app_] = Drain::kNone;
    }
  }

  // Release, by the Manager that it was made for, under its lock.
  void ReleaseLocked(Manager& manager) {
    if (!released_.exchange(true)) manager.drains_[app_] = Drain::kNone;
  }

  // Called by the Manager under its lock, once the runner has taken the drain: until then a task
  // that is pushed cannot count on it, as the runner may yet refuse it.
  void ConfirmLocked(Manager& manager) const {
    if (!released_) manager.drains_[app_] = Drain::kPosted;
  }

 private:
  const std::weak_ptr<Manager> manager_;
  const size_t app_;
  std::atomic<bool> released_ = false;
};

void Manager::PushTask(const ContextPtr& ctx, const std::shared_ptr<Task>& task) {
  checkOnEscrowAllowList(*task);
  task->SetCtx(ctx);
  const SourceApplication app = ctx->GetSrcApp();
  // The task's own main-thread clone serves the drain too: it reads only the application.
  const DrainToPost drain = enqueueClaimingDrain(task, app);
  if (drain == DrainToPost::kNone) return;
  try {
    postDrain(task->GetCtx(), app, drain);
  } catch (...) {
    // A push that fails leaves nothing behind, unless a drain has taken the task already.
    if (withdraw(task)) throw;
  }
}

bool Manager::withdraw(const std::shared_ptr<Task>& task) {
  const std::lock_guard lock(mutex_);
  const auto found = std::ranges::find(queue_, task);
  if (found == queue_.end()) return false;
  queue_.erase(found);
  return true;
}

void Manager::postDrain(const ContextPtr& main_ctx, SourceApplication app, DrainToPost drain) {
  const auto index = static_cast<size_t>(app);
  std::shared_ptr<DrainTicket> ticket;
  if (drain == DrainToPost::kClaimed) {
    try {
      ticket = std::make_shared<DrainTicket>(weak_from_this(), index);
    } catch (...) {
      // Without a ticket nothing would free the claim, and the application's tasks would wait
      // for a drain that was never posted.
      const std::lock_guard lock(mutex_);
      drains_[index] = Drain::kNone;
      throw;
    }
  }
  post(
      main_ctx, [this](const ContextPtr& drain_ctx) { doExecuteQueue(drain_ctx, false); }, ticket);
  if (ticket) {
    const std::lock_guard lock(mutex_);
    ticket->ConfirmLocked(*this);
  }
}

void Manager::PushOrRunTask(const ContextPtr& ctx, const std::shared_ptr<Task>& task) {
  if (ctx->IsMainThread()) {
    RunTaskOnMainThread(ctx, task);
  } else {
    PushTask(ctx, task);
  }
}

void Manager::RunTaskOnMainThread(const ContextPtr& ctx, const std::shared_ptr<Task>& task) {
  checkOnEscrowAllowList(*task);
  OV_REQUIRE_MAIN_THREAD(ctx);
  const auto keep_alive = shared_from_this();
  try {
    runNow(ctx, *task);
  } catch (...) {
    reportErr(ctx, ExceptionToErrorDesc(task->Name(), std::current_exception()));
  }
}

void Manager::CallTaskOnMainThread(const ContextPtr& ctx, const std::shared_ptr<Task>& task) {
  checkOnEscrowAllowList(*task);
  OV_REQUIRE_MAIN_THREAD(ctx);
  const auto keep_alive = shared_from_this();
  runNow(ctx, *task);
}

// As a drain runs it, except that the follow-ups are dropped once the Manager has shut down, which
// the host may have made it do from inside the task.
void Manager::runNow(const ContextPtr& ctx, Task& task) {
  task.SetCtx(ctx);
  Task::FollowUps follow_ups = task.Run(getTaskInput(ctx));
  task.AfterRun();
  for (std::unique_ptr<Task>& follow_up : follow_ups) {
    if (isShutDown()) return;
    PushTask(ctx, std::move(follow_up));
  }
}

bool Manager::ExecuteQueue(const ContextPtr& ctx, bool flush) { return doExecuteQueue(ctx, flush); }

void Manager::Shutdown(const ContextPtr& ctx) {
  OV_REQUIRE_MAIN_THREAD(ctx);
  const auto keep_alive = shared_from_this();
  {
    const std::lock_guard lock(mutex_);
    if (std::exchange(shut_down_, true)) return;
    if (const auto anchor = anchor_.lock()) anchor->reset();
  }
  doExecuteQueue(ctx, true);
}

void Manager::PostToMainThread(const ContextPtr& ctx, ContextFunction fn) {
  post(ctx->CloneToMain(), std::move(fn), nullptr);
}

void Manager::post(const ContextPtr& main_ctx, ContextFunction fn,
                   std::shared_ptr<DrainTicket> ticket) {
  const std::shared_ptr<Anchor> anchor = getAnchor();
  if (!anchor) return;
  auto closure = [anchor, main_ctx, fn = std::move(fn), ticket = std::move(ticket)] {
    try {
      // A copy, not a reference: fn may shut the manager down, which empties the anchor. Only this
      // thread empties it.
      // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): see above
      const std::shared_ptr<Manager> manager = *anchor;
      if (!manager) {
        if (ticket) ticket->Release();
      } else if (manager->beginPosted(ticket.get(), main_ctx)) {
        fn(main_ctx);
      }
    } catch (...) {  // NOLINT(bugprone-empty-catch): see below
      // Above us is the host's event loop, which can do nothing about it.
    }
  };
  // Nobody awaits the closure, so our own runners make no future for it.
  if (own_runner_ != nullptr) {
    own_runner_->Post(std::move(closure));
  } else {
    runner_->RunOnMainThread(closure);
  }
}

std::shared_ptr<Manager::Anchor> Manager::getAnchor() {
  const std::lock_guard lock(mutex_);
  if (shut_down_) return nullptr;
  std::shared_ptr<Anchor> anchor = anchor_.lock();
  if (!anchor) anchor_ = anchor = std::make_shared<Anchor>(shared_from_this());
  return anchor;
}

bool Manager::beginPosted(DrainTicket* ticket, const ContextPtr& main_ctx) {
  {
    const std::lock_guard lock(mutex_);
    // Before the queue is looked at: what is pushed from now on posts a drain of its own.
    if (ticket != nullptr) ticket->ReleaseLocked(*this);
    if (shut_down_) return false;
  }
  return AppCommon(main_ctx) != nullptr;
}

bool Manager::IsUsable(const ContextPtr& ctx) const {
  return !isShutDown() && AppCommon(ctx) != nullptr;
}

IAppCommon* Manager::AppCommon(const ContextPtr& ctx) const {
  if (hosts_.app_common) return hosts_.app_common;
  switch (ctx->GetSrcApp()) {
    case SourceApplication::OV_SERVICE:
      return hosts_.service_app;
    case SourceApplication::OV_WMAIL:
      return wmail_app_.load();
    case SourceApplication::OV_MEETING:
      return hosts_.meeting_app;
    case SourceApplication::OV_PHONE:
      return hosts_.phone_app;
    case SourceApplication::OV_VOICEMAIL:
      return voicemail_app_.load();
    case SourceApplication::OV_ESCROW_SERVICE:
      return hosts_.escrow_app;
    case SourceApplication::NONE:
      if (hosts_.meeting_app) return hosts_.meeting_app;
      if (hosts_.service_app) return hosts_.service_app;
      if (hosts_.phone_app) return hosts_.phone_app;
      if (hosts_.escrow_app) return hosts_.escrow_app;
      return wmail_app_.load();
  }
  OV_THROW(kGeneric, kNone, "unhandled src app case");
}

IAppIPC* Manager::AppIPC(const ContextPtr& ctx) const {
  switch (ctx->GetSrcApp()) {
    case SourceApplication::NONE:
    case SourceApplication::OV_MEETING:
      return hosts_.meeting_app;
    case SourceApplication::OV_SERVICE:
    case SourceApplication::OV_WMAIL:
    case SourceApplication::OV_PHONE:
    case SourceApplication::OV_VOICEMAIL:
    case SourceApplication::OV_ESCROW_SERVICE:
      return nullptr;
  }
  OV_THROW(kGeneric, kNone, "unhandled src app case");
}

void Manager::SetWmailApp(wmail::IWmailApp* app) { SetOnce(wmail_app_, app, __func__); }

void Manager::SetVoicemailApp(voicemail::IVoicemailApp* app) {
  SetOnce(voicemail_app_, app, __func__);
}

void Manager::RetainProxyApp(std::shared_ptr<IAppCommon> app) {
  const std::lock_guard lock(mutex_);
  proxy_apps_.push_back(std::move(app));
}

Status Manager::CheckDedicatedSecretStoreUsable() const {
  if (!dedicated_store_) return ErrorDesc(ErrorCode::kGeneric, "ds_ is null");
  return dedicated_store_->CheckUsable();
}

void Manager::SetIsDev(bool is_dev) {
  secret_store_.SetIsDev(is_dev);
  if (dedicated_store_) dedicated_store_->SetIsDev(is_dev);
}

void Manager::ShutdownMeeting(const MeetingDesc& desc, const MeetingParticipant& participant) {
  shutdown_meetings_->ShutdownMeeting(desc, participant);
}

void Manager::JoinMeeting(const MeetingDesc& desc, const MeetingParticipant& participant) {
  shutdown_meetings_->JoinMeeting(desc, participant);
}

int Manager::ClearOPICs(const ContextPtr& ctx, const MeetingDesc& desc,
                        const MeetingParticipant& participant) {
  OV_REQUIRE_MAIN_THREAD(ctx);
  const std::lock_guard lock(mutex_);
  return static_cast<int>(std::erase_if(queue_, [&](const std::shared_ptr<Task>& task) {
    const auto* notice = dynamic_cast<const OnParticipantInfoChangedTask*>(task.get());
    return notice && notice->GetMeetingDesc() == desc &&
           notice->GetMeetingParticipant() == participant;
  }));
}

void Manager::ReportTaskError(const ContextPtr& ctx, const ErrorDesc& error) {
  PushNewTask<OnOrvaneErrorTask>(ctx, error);
}

void Manager::checkOnEscrowAllowList(const Task& task) const {
  if (oneshot_ && !task.isAllowedInOneshotMode()) {
    OV_THROW(kGeneric, kOneshotModeViolation,
             "Task attempted in oneshot mode that is not allowed: ", task.Name());
  }
}

bool Manager::isShutDown() const {
  const std::lock_guard lock(mutex_);
  return shut_down_;
}

void Manager::enqueue(const std::shared_ptr<Task>& task) {
  const std::lock_guard lock(mutex_);
  enqueueLocked(task);
}

Manager::DrainToPost Manager::enqueueClaimingDrain(const std::shared_ptr<Task>& task,
                                                   SourceApplication app) {
  const std::lock_guard lock(mutex_);
  enqueueLocked(task);
  const auto index = static_cast<size_t>(app);
  if (index >= kApplications) return DrainToPost::kUnclaimed;
  switch (drains_[index]) {
    case Drain::kNone:
      drains_[index] = Drain::kPosting;
      return DrainToPost::kClaimed;
    case Drain::kPosting:
      return DrainToPost::kUnclaimed;
    case Drain::kPosted:
      return DrainToPost::kNone;
  }
  return DrainToPost::kUnclaimed;
}

// The only place with two locks: ours, then that of the shut-down meetings.
void Manager::enqueueLocked(const std::shared_ptr<Task>& task) {
  if (shut_down_) throw WexaAppManagerShutdownException(task->Name());
  const MeetingTask* const meeting_task = task->AsMeetingTask();
  if (meeting_task && HasLeft(*shutdown_meetings_, *meeting_task)) {
    throw WexaAppMeetingShutdownException(task->Name());
  }
  queue_.push_back(task);
}

std::shared_ptr<Task> Manager::dequeue() {
  const std::lock_guard lock(mutex_);
  if (queue_.empty()) return nullptr;
  std::shared_ptr<Task> task = std::move(queue_.front());
  queue_.pop_front();
  return task;
}

bool Manager::doExecuteQueue(const ContextPtr& ctx, bool flush) {
  OV_REQUIRE_MAIN_THREAD(ctx);
  // A callback may well destroy the entry object that owns us.
  const auto keep_alive = shared_from_this();
  bool any_ran = false;
  while (const std::shared_ptr<Task> task = dequeue()) {
    if (const char* reason = reasonToSkip(*task, flush)) {
      logSkipped(ctx, reason + task->Name());
    } else {
      runQueued(task, flush);
      any_ran = true;
    }
  }
  clearDelayedTasks();
  return any_ran;
}

const char* Manager::reasonToSkip(const Task& task, bool flush) const {
  if (flush && !task.IsFlushable()) return "flushing queue, skipping non-flushable task: ";
  const MeetingTask* const meeting_task = task.AsMeetingTask();
  if (meeting_task && meeting_task->ShouldNoopAfterMeetingShutdown() &&
      HasLeft(*shutdown_meetings_, *meeting_task)) {
    return "meeting shutdown, skipping task: ";
  }
  return nullptr;
}

void Manager::logSkipped(const ContextPtr& ctx, const std::string& line) const noexcept {
  try {
    // A host without a log must still get the rest of the queue.
    TellHost(AppCommon(ctx), line, LogLevel::kVerbose);
  } catch (...) {  // NOLINT(bugprone-empty-catch): a context of no known application
  }
}

void Manager::runQueued(const std::shared_ptr<Task>& task, bool flush) {
  const ContextPtr ctx = task->GetCtx();
  try {
    Task::FollowUps follow_ups = task->Run(getTaskInput(ctx));
    task->AfterRun();
    for (std::unique_ptr<Task>& follow_up : follow_ups) PushTask(ctx, std::move(follow_up));
    if (task->DelayDeallocate()) delayed_tasks_.push_back({task, std::chrono::steady_clock::now()});
  } catch (...) {
    // If the callback has called Uninit, the host that we would report to may be gone.
    if (flush || !isShutDown()) {
      reportErr(ctx, ExceptionToErrorDesc(task->Name(), std::current_exception()));
    }
  }
}

void Manager::clearDelayedTasks() {
  // Most drains find nothing kept, and need no clock for that.
  if (delayed_tasks_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  while (!delayed_tasks_.empty() && now - delayed_tasks_.front().added > task_delay_) {
    delayed_tasks_.pop_front();
  }
}

TaskInput Manager::getTaskInput(const ContextPtr& ctx) {
  TaskInput input = hosts_;
  input.secret_store = &secret_store_;
  input.dedicated_store = dedicated_store_.get();
  input.shutdown_meetings = shutdown_meetings_.get();
  input.wmail_app = wmail_app_;
  input.voicemail_app = voicemail_app_;
  input.app_common = AppCommon(ctx);
  input.app_ipc = AppIPC(ctx);
  return input;
}

void Manager::reportErr(const ContextPtr& ctx, const ErrorDesc& error) const noexcept {
  try {
    IAppCommon* app = AppCommon(ctx);
    if (app == nullptr) OV_THROW(kGeneric, kNone, "app is null ", ctx->printf());
    const bool was_shut_down = isShutDown();
    app->OnOrvaneError(error);
    // A host that answers an error with Uninit must not be called again.
    if (was_shut_down == isShutDown()) TellHost(app, error.printf(), LogLevel::kError);
  } catch (...) {
    StdErrLogger::WriteLine(
        StrCat("unable to report original error: ", error.printf(),
               " encountered: ", ExceptionToErrorDesc(std::current_exception()).printf()));
  }
}

}  // namespace orvane
