#pragma once

namespace orvane {

class IClock;
class ILogger;
class TimedDispatch;

// What timers and background tasks use of a user's GlobalContext. Called from any thread.
class ITimerEnvironment {
 public:
  virtual ~ITimerEnvironment() = default;

  // Never null. Asked for at every use, since the clock can be replaced.
  virtual IClock* GetClock() const = 0;
  virtual ILogger* GetLog() const = 0;
  // Throws if there is none.
  virtual TimedDispatch* GetTimedDispatch() const = 0;
};

}  // namespace orvane
