#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/canceler.h"

namespace orvane {

class ConditionVariableAny;

using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

// Messages and stored records count time in nanoseconds since the Unix epoch.
constexpr int64_t ToUnixNanos(UtcTime time) { return time.time_since_epoch().count(); }
constexpr UtcTime FromUnixNanos(int64_t nanos) { return UtcTime(std::chrono::nanoseconds(nanos)); }

// Truncates.
constexpr int64_t ToUnixSeconds(UtcTime time) { return ToUnixNanos(time) / 1'000'000'000; }

// The time, and waiting for it. Components read, wait and notify only through their clock, so that
// another can be put in its place. Thread-safe.
//
// A wait with a predicate returns the predicate's last value.
class IClock {
 public:
  using Lock = std::unique_lock<std::mutex>;
  using Predicate = std::function<bool()>;

  virtual ~IClock() = default;

  virtual UtcTime UTCnow() const = 0;
  virtual MonoTime MonotonicTime() const = 0;

  virtual bool cond_wait_for(std::condition_variable* cv, Lock& lock,
                             std::chrono::nanoseconds duration, const Predicate& predicate) = 0;
  // May wake for no reason.
  virtual std::cv_status cond_wait_until(std::condition_variable* cv, Lock& lock,
                                         UtcTime deadline) = 0;
  virtual bool cond_wait_until(std::condition_variable* cv, Lock& lock, UtcTime deadline,
                               const Predicate& predicate) = 0;
  // Also ends when the canceler fires.
  virtual bool cond_wait_until(ConditionVariableAny& cv, Lock& lock, const CancelerPtr& canceler,
                               UtcTime deadline, const Predicate& predicate) = 0;

  virtual void cond_notify_one(std::condition_variable* cv) = 0;
  virtual void cond_notify_all(std::condition_variable* cv) = 0;
  virtual void cond_notify_one(ConditionVariableAny& cv) = 0;
  virtual void cond_notify_all(ConditionVariableAny& cv) = 0;
};

// The operating system's clocks. A deadline is turned into a span of monotonic time when the wait
// begins, so setting the wall clock does not move it.
class SystemClock : public IClock {
 public:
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
};

// The default clock of every component. Usable before main begins and after it has ended.
extern SystemClock* const g_systemClock;

}  // namespace orvane
