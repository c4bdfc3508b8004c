#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "core/canceler.h"
#include "core/context.h"

namespace orvane {

// A condition variable whose waits also end when a Canceler fires.
//
// Every wait takes the caller's lock, held on entry and on return, and returns whether the
// predicate came true. None throws on cancellation: the caller looks at its context afterwards.
class ConditionVariableAny {
 public:
  using Lock = std::unique_lock<std::mutex>;
  using Deadline = std::chrono::steady_clock::time_point;
  using Predicate = std::function<bool()>;

  void notify_one();
  void notify_all();

  bool wait(Lock& lock, const CancelerPtr& canceler, const Predicate& predicate);
  bool wait_until(Lock& lock, const CancelerPtr& canceler, Deadline deadline,
                  const Predicate& predicate);

  bool waitCancelable(Lock& lock, const ContextPtr& ctx, Deadline deadline,
                      const Predicate& predicate) {
    return wait_until(lock, ctx->GetCanceler(), deadline, predicate);
  }

 private:
  class Unlock;

  bool waitFor(Lock& lock, const CancelerPtr& canceler, std::optional<Deadline> deadline,
               const Predicate& predicate);

  std::mutex mutex_;
  std::condition_variable notified_;
};

// Blocks until the deadline has passed or the canceler has fired. Returns normally in both cases.
void SleepUntilOrCanceled(const CancelerPtr& canceler,
                          std::chrono::steady_clock::time_point deadline);

// Blocks for `duration` of real time. Throws ContextCanceledException as soon as `ctx` is
// cancelled.
void SleepOrThrowOnCanceled(const ContextPtr& ctx, std::chrono::nanoseconds duration);

}  // namespace orvane
