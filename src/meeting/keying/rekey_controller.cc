/*
 * Keeps one due time, next_rekey_, and lets timer tasks compete for it. The scheduling calls move
 * the time and queue a task; a task that fires at or after it takes the pass in beginPass, which
 * books the next period, and run then calls the rekeyer without the mutex. A rekey that throws is
 * forced again after a pause.
 */
#include "meeting/keying/rekey_controller.h"

#include "core/condition_variable_any.h"
#include "core/exceptions.h"
#include "core/timed_dispatch.h"

namespace orvane {
namespace {

constexpr std::chrono::seconds kRekeyPeriod{300};
constexpr std::chrono::milliseconds kRetryPause{300};

}  // namespace

RekeyController::RekeyController(const ContextPtr& ctx, GlobalContext* gctx,
                                 TimedDispatch* timed_dispatch, const MeetingDesc& desc,
                                 IRekeyer* rekeyer, IRosterRule* roster_rule)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "RekeyController", desc.printf_short()),
      ctx_(Context::NewWorkerThreadContext(ctx)),
      timed_dispatch_(timed_dispatch),
      rekeyer_(rekeyer),
      roster_rule_(roster_rule) {}

void RekeyController::Setup(const ContextPtr& ctx) {
  const std::lock_guard lock(mutex_);
  scheduleNextRekeyLocked(ctx, GetClock()->UTCnow() + kRekeyPeriod);
}

bool RekeyController::ScheduleRekeyForJoin(const ContextPtr& ctx) {
  const std::lock_guard lock(mutex_);
  const UtcTime now = GetClock()->UTCnow();
  // For less than 10 s after a rekey, by default, the newcomer can do with the present generation
  // unless the roster rule objects; the schedule is then left alone.
  const bool due = last_rekey_ + rekey_timeout_ <= now || roster_rule_->ShouldRekeyOnRosterChange();
  if (due) scheduleNextRekeyLocked(ctx, now);
  return due;
}

void RekeyController::ScheduleRekeyForLeave(const ContextPtr& ctx) {
  const std::lock_guard lock(mutex_);
  const UtcTime earliest = last_rekey_ + rekey_timeout_;
  // With a rekey at 0 s, a leave at 3 s moves the next from 300 s to 10 s. Another leave at 6 s
  // finds 10 s already set and adds nothing.
  if (earliest < next_rekey_) scheduleNextRekeyLocked(ctx, earliest);
}

void RekeyController::ForceRekey(const ContextPtr& ctx) {
  const std::lock_guard lock(mutex_);
  scheduleNextRekeyLocked(ctx, GetClock()->UTCnow());
}

void RekeyController::SetRekeyTimeout(std::chrono::seconds timeout) {
  const std::lock_guard lock(mutex_);
  rekey_timeout_ = timeout;
}

// Earlier schedules are left to fire, and find that they have been superseded.
void RekeyController::scheduleNextRekeyLocked(const ContextPtr& ctx, UtcTime time) {
  next_rekey_ = time;
  // The task holds a shared_ptr, so the controller stays alive for as long as a task is pending.
  const auto pass = [self = shared_from_this(), schedule = ++latest_schedule_](
                        const ContextPtr& task_ctx) { self->run(task_ctx, schedule); };
  timed_dispatch_->ScheduleTask(ctx, pass, time);
}

bool RekeyController::beginPass(uint64_t schedule) {
  const std::lock_guard lock(mutex_);
  const UtcTime now = GetClock()->UTCnow();
  if (now < next_rekey_) {
    // The latest schedule is early when the clock has stepped back, and no other would follow it.
    if (schedule == latest_schedule_) scheduleNextRekeyLocked(ctx_, next_rekey_);
    return false;
  }
  // Set before the rekey is tried, so a failed one counts too; the retry goes through ForceRekey,
  // which ignores the timeout.
  last_rekey_ = now;
  scheduleNextRekeyLocked(ctx_, now + kRekeyPeriod);
  return true;
}

void RekeyController::run(const ContextPtr& task_ctx, uint64_t schedule) {
  if (!beginPass(schedule)) return;
  try {
    // A fresh context for the pass, because the canceler set on it belongs to this task alone.
    const ContextPtr ctx = Context::NewWorkerThreadContext(ctx_);
    ctx->SetCanceler(task_ctx->GetCanceler());  // So that stopping the pool ends the rekey's waits.
    ctx->ResetLogTrace();
    rekeyer_->Rekey(ctx);
  } catch (...) {
    OV_LOG_ERROR(ctx_, "failed to rekey (forcing another pass): ",
                 GetExceptionMessage(std::current_exception()));
    SleepUntilOrCanceled(task_ctx->GetCanceler(), std::chrono::steady_clock::now() + kRetryPause);
    ForceRekey(ctx_);
  }
}

}  // namespace orvane
