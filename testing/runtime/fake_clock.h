#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>

#include "core/clock.h"

namespace orvane::test {

// A clock that a test moves. Waits end when the clock passes their deadline, however it got there.
// Thread-safe; it must outlive everything that waits on it.
class FakeClock : public IClock {
 public:
  enum class Mode {
    // Time passes only by Advance.
    kFrozen,
    // Real time passes as well, so short timers fire by themselves.
    kRunning,
  };

  // Starts at the real time, so that certificates and tokens made without it are valid, or where
  // StartAllAt says.
  explicit FakeClock(Mode mode = Mode::kFrozen) : FakeClock(defaultStart(), mode) {}
  explicit FakeClock(UtcTime start, Mode mode = Mode::kFrozen);

  // Clocks made from then on without a start begin at `start`. For a program that must sign the
  // same things in every run, and makes everything it signs with such a clock.
  static void StartAllAt(UtcTime start);

  // Lets time pass, on the wall clock and on the monotonic one.
  void Advance(std::chrono::nanoseconds duration);

  // Sets the wall clock alone, forwards or backwards.
  void SetUtc(UtcTime time);

  // Blocks until some thread waits for a deadline that is still ahead, by at most `horizon`. Call
  // it before Advance when the wait to be ended is begun by another thread. False if that has not
  // happened after some real seconds.
  [[nodiscard]] bool AwaitWaiter(std::chrono::nanoseconds horizon);

  UtcTime UTCnow() const override;
  MonoTime MonotonicTime() const override;

  bool cond_wait_for(std::condition_variable* cv, Lock& lock, std::chrono::nanoseconds duration,
                     const Predicate& predicate) override;
  std::cv_status cond_wait_until(std::condition_variable* cv, Lock& lock,
                                 UtcTime deadline) override;
  bool cond_wait_until(std::condition_variable* cv, Lock& lock, UtcTime deadline,
                       const Predicate& predicate) override;
  bool cond_wait_until(ConditionVariableAny& cv, Lock& lock, const CancelerPtr& canceler,
                       UtcTime deadline, const Predicate& predicate) override;

  void cond_notify_one(std::condition_variable* cv) override;
  void cond_notify_all(std::condition_variable* cv) override;
  void cond_notify_one(ConditionVariableAny& cv) override;
  void cond_notify_all(ConditionVariableAny& cv) override;

 private:
  class Waiter;

  static UtcTime defaultStart();

  std::chrono::nanoseconds elapsed() const;
  void wakeWaiters();

  const Mode mode_;
  const MonoTime real_start_ = g_systemClock->MonotonicTime();
  std::atomic<int64_t> utc_start_nanos_;
  std::atomic<int64_t> advanced_nanos_ = 0;

  std::mutex mutex_;
  std::condition_variable waiter_added_;
  std::list<const Waiter*> waiters_;
};

}  // namespace orvane::test
