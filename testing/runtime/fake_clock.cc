/*
 * Computes wall and monotonic time from fixed starting points plus one shared elapsed time. Each
 * timed wait registers a Waiter while it lasts, so that moving the clock can wake the condition
 * variable it sleeps on. A wake proves nothing by itself: the wait then compares its deadline with
 * this clock again.
 */
#include "testing/runtime/fake_clock.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "core/condition_variable_any.h"
#include "testing/runtime/waiting.h"

namespace orvane::test {
namespace {

using std::chrono::nanoseconds;

// Nanoseconds since the epoch; 0 for the real time.
std::atomic<int64_t> fixed_start_nanos{0};

// The clock does not hold a waiter's lock when it notifies, so a notification can be missed.
// Waiters therefore look at the clock again after this much real time.
constexpr std::chrono::milliseconds kRecheckInterval{20};

}  // namespace

// A wait that is under way.
class FakeClock::Waiter {
 public:
  // Runs with the caller's lock held and takes mutex_ second. Wake must therefore never take a
  // waiter's lock, or the two orders could deadlock.
  Waiter(FakeClock& clock, UtcTime deadline, std::function<void()> wake)
      : clock_(clock), deadline_(deadline), wake_(std::move(wake)) {
    std::lock_guard lock(clock_.mutex_);
    clock_.waiters_.push_back(this);
    clock_.waiter_added_.notify_all();
  }

  // Waits for mutex_, so wakeWaiters cannot notify a condition variable after the wait on it has
  // returned.
  ~Waiter() {
    std::lock_guard lock(clock_.mutex_);
    clock_.waiters_.remove(this);
  }

  nanoseconds TimeLeft() const { return deadline_ - clock_.UTCnow(); }
  bool IsDue() const { return clock_.UTCnow() >= deadline_; }
  void Wake() const { wake_(); }

  // The real time at which to look at the clock again.
  MonoTime NextCheck() const {
    // In running mode, 5 ms left means a check in 5 ms and 300 ms left one in 20 ms. On a frozen
    // clock the time left says nothing about real time, so the interval alone counts.
    const nanoseconds span = clock_.mode_ == Mode::kRunning
                                 ? std::min<nanoseconds>(TimeLeft(), kRecheckInterval)
                                 : kRecheckInterval;
    return g_systemClock->MonotonicTime() + span;
  }

 private:
  FakeClock& clock_;
  const UtcTime deadline_;
  const std::function<void()> wake_;
};

void FakeClock::StartAllAt(UtcTime start) { fixed_start_nanos = ToUnixNanos(start); }

UtcTime FakeClock::defaultStart() {
  // Read once, so that the test and the conversion use the same value if StartAllAt runs
  // meanwhile.
  const int64_t fixed = fixed_start_nanos;
  return fixed == 0 ? g_systemClock->UTCnow() : UtcTime(nanoseconds(fixed));
}

FakeClock::FakeClock(UtcTime start, Mode mode)
    : mode_(mode), utc_start_nanos_(ToUnixNanos(start)) {}

// On a running clock, advancing by 10 s while 2 s really pass gives 12 s.
nanoseconds FakeClock::elapsed() const {
  const nanoseconds advanced(advanced_nanos_);
  if (mode_ == Mode::kFrozen) return advanced;
  return advanced + (g_systemClock->MonotonicTime() - real_start_);
}

UtcTime FakeClock::UTCnow() const { return FromUnixNanos(utc_start_nanos_) + elapsed(); }

MonoTime FakeClock::MonotonicTime() const { return real_start_ + elapsed(); }

void FakeClock::Advance(nanoseconds duration) {
  advanced_nanos_ += duration.count();
  wakeWaiters();
}

void FakeClock::SetUtc(UtcTime time) {
  // Moves the start so that start plus elapsed gives the requested time: with 30 s elapsed,
  // setting 12:00:00 stores 11:59:30. Monotonic time does not use this start and so does not jump.
  utc_start_nanos_ = ToUnixNanos(time - elapsed());
  wakeWaiters();
}

void FakeClock::wakeWaiters() {
  std::lock_guard lock(mutex_);
  for (const Waiter* waiter : waiters_) waiter->Wake();
  // Moving the clock can also bring an existing deadline within the horizon of AwaitWaiter.
  waiter_added_.notify_all();
}

bool FakeClock::AwaitWaiter(nanoseconds horizon) {
  Lock lock(mutex_);
  return waiter_added_.wait_for(lock, kWaitLimit, [&] {
    return std::ranges::any_of(waiters_, [&](const Waiter* waiter) {
      // A wait that is already due is about to end by itself and does not count. With a horizon of
      // 5 s, 3 s left qualifies and 60 s does not.
      return !waiter->IsDue() && waiter->TimeLeft() <= horizon;
    });
  });
}

bool FakeClock::cond_wait_for(std::condition_variable* cv, Lock& lock, nanoseconds duration,
                              const Predicate& predicate) {
  // The duration becomes a wall-clock deadline, so SetUtc can shorten or lengthen this wait too.
  return cond_wait_until(cv, lock, UTCnow() + duration, predicate);
}

std::cv_status FakeClock::cond_wait_until(std::condition_variable* cv, Lock& lock,
                                          UtcTime deadline) {
  const Waiter waiter(*this, deadline, [cv] { cv->notify_all(); });
  // Sleeps at most once and can return no_timeout after a mere recheck, so callers must loop on
  // their own condition.
  if (!waiter.IsDue()) cv->wait_until(lock, waiter.NextCheck());
  return waiter.IsDue() ? std::cv_status::timeout : std::cv_status::no_timeout;
}

bool FakeClock::cond_wait_until(std::condition_variable* cv, Lock& lock, UtcTime deadline,
                                const Predicate& predicate) {
  const Waiter waiter(*this, deadline, [cv] { cv->notify_all(); });
  // The predicate is tested before the deadline, so a condition that holds wins even when time is
  // up.
  while (!predicate()) {
    if (waiter.IsDue()) return false;
    cv->wait_until(lock, waiter.NextCheck());
  }
  return true;
}

bool FakeClock::cond_wait_until(ConditionVariableAny& cv, Lock& lock, const CancelerPtr& canceler,
                                UtcTime deadline, const Predicate& predicate) {
  const Waiter waiter(*this, deadline, [&cv] { cv.notify_all(); });
  while (!predicate()) {
    if (waiter.IsDue() || canceler->IsCanceled()) return false;
    cv.wait_until(lock, canceler, waiter.NextCheck(),
                  [&] { return predicate() || waiter.IsDue(); });
  }
  return true;
}

void FakeClock::cond_notify_one(std::condition_variable* cv) { cv->notify_one(); }

void FakeClock::cond_notify_all(std::condition_variable* cv) { cv->notify_all(); }

void FakeClock::cond_notify_one(ConditionVariableAny& cv) { cv.notify_one(); }

void FakeClock::cond_notify_all(ConditionVariableAny& cv) { cv.notify_all(); }

}  // namespace orvane::test
