/*
 * Reads the operating system's clocks and waits by the steady one. A UTC deadline is first reduced
 * to the span left from the present wall time, then that span is added to the steady time, and the
 * condition variable gets the sum. The single instance sits in static storage and is reached
 * through a constant pointer.
 */
#include "core/clock.h"

#include <algorithm>

#include "core/condition_variable_any.h"

namespace orvane {
namespace {

using std::chrono::nanoseconds;

// Anything longer could overflow the monotonic clock.
constexpr nanoseconds kLongestWait = std::chrono::years(100);

MonoTime MonotonicDeadlineAfter(nanoseconds span) {
  return std::chrono::steady_clock::now() + std::min(span, kLongestWait);
}

// A deadline already past counts as now, so the span is never negative: 5 s against a present of 8
// s gives 8 - 8 = 0.
nanoseconds SpanUntil(UtcTime deadline, UtcTime now) { return std::max(deadline, now) - now; }

// Holds a clock that is built at compile time and never destroyed.
union Immortal {
  constexpr Immortal() : clock() {}
  // SystemClock's destructor is virtual and so not trivial; without this empty body the union's
  // own would be deleted.
  ~Immortal() {}

  SystemClock clock;
};

constinit Immortal immortal;

}  // namespace

constinit SystemClock* const g_systemClock = &immortal.clock;

UtcTime SystemClock::UTCnow() const { return std::chrono::system_clock::now(); }

MonoTime SystemClock::MonotonicTime() const { return std::chrono::steady_clock::now(); }

bool SystemClock::cond_wait_for(std::condition_variable* cv, Lock& lock, nanoseconds duration,
                                const Predicate& predicate) {
  // The predicate is taken by value there, so the wrapper spares a copy of the std::function.
  return cv->wait_until(lock, MonotonicDeadlineAfter(duration), std::cref(predicate));
}

std::cv_status SystemClock::cond_wait_until(std::condition_variable* cv, Lock& lock,
                                            UtcTime deadline) {
  const nanoseconds span = SpanUntil(deadline, UTCnow());
  // Reports a deadline that has passed without giving up the lock.
  if (span == nanoseconds::zero()) return std::cv_status::timeout;
  return cv->wait_until(lock, MonotonicDeadlineAfter(span));
}

bool SystemClock::cond_wait_until(std::condition_variable* cv, Lock& lock, UtcTime deadline,
                                  const Predicate& predicate) {
  // With a zero span the predicate is still tested, so one that already holds gives true even
  // after the deadline.
  return cond_wait_for(cv, lock, SpanUntil(deadline, UTCnow()), predicate);
}

bool SystemClock::cond_wait_until(ConditionVariableAny& cv, Lock& lock, const CancelerPtr& canceler,
                                  UtcTime deadline, const Predicate& predicate) {
  return cv.wait_until(lock, canceler, MonotonicDeadlineAfter(SpanUntil(deadline, UTCnow())),
                       predicate);
}

void SystemClock::cond_notify_one(std::condition_variable* cv) { cv->notify_one(); }

void SystemClock::cond_notify_all(std::condition_variable* cv) { cv->notify_all(); }

void SystemClock::cond_notify_one(ConditionVariableAny& cv) { cv.notify_one(); }

void SystemClock::cond_notify_all(ConditionVariableAny& cv) { cv.notify_all(); }

}  // namespace orvane
