#include "core/condition_variable_any.h"

namespace orvane {

// Gives up the caller's lock for the length of a wait.
class ConditionVariableAny::Unlock {
 public:
  Unlock(Lock& callers, Lock internal) : callers_(callers), internal_(std::move(internal)) {
    callers_.unlock();
  }

  // The caller's lock comes first in the lock order.
  ~Unlock() {
    internal_.unlock();
    callers_.lock();
  }

  Lock& internal() { return internal_; }

 private:
  Lock& callers_;
  Lock internal_;
};

void ConditionVariableAny::notify_one() {
  std::lock_guard lock(mutex_);
  notified_.notify_one();
}

void ConditionVariableAny::notify_all() {
  std::lock_guard lock(mutex_);
  notified_.notify_all();
}

bool ConditionVariableAny::wait(Lock& lock, const CancelerPtr& canceler,
                                const Predicate& predicate) {
  return waitFor(lock, canceler, std::nullopt, predicate);
}

bool ConditionVariableAny::wait_until(Lock& lock, const CancelerPtr& canceler, Deadline deadline,
                                      const Predicate& predicate) {
  return waitFor(lock, canceler, deadline, predicate);
}

bool ConditionVariableAny::waitFor(Lock& lock, const CancelerPtr& canceler,
                                   std::optional<Deadline> deadline, const Predicate& predicate) {
  const CancelCallback wake_on_cancel(canceler, [this] { notify_all(); });
  while (!predicate()) {
    // Taken before the caller's lock is given up, so that neither a notification nor a cancellation
    // can fall between these tests and the wait.
    Lock internal(mutex_);
    if (canceler->IsCanceled()) return false;
    if (deadline && Deadline::clock::now() >= *deadline) return false;

    Unlock unlock(lock, std::move(internal));
    if (deadline) {
      notified_.wait_until(unlock.internal(), *deadline);
    } else {
      notified_.wait(unlock.internal());
    }
  }
  return true;
}

void SleepUntilOrCanceled(const CancelerPtr& canceler,
                          std::chrono::steady_clock::time_point deadline) {
  std::mutex mutex;
  std::unique_lock lock(mutex);
  ConditionVariableAny().wait_until(lock, canceler, deadline, [] { return false; });
}

void SleepOrThrowOnCanceled(const ContextPtr& ctx, std::chrono::nanoseconds duration) {
  SleepUntilOrCanceled(ctx->GetCanceler(), std::chrono::steady_clock::now() + duration);
  ctx->ThrowOnCanceled();
}

}  // namespace orvane
