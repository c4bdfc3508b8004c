#include "testing/host/pump.h"

#include "orvane/event_loop.h"

namespace orvane::test {

void PumpUntil(const std::function<bool()>& done, const std::string& what,
               std::chrono::milliseconds limit) {
  // An event ends the wait at once; this is for conditions that come true without one.
  constexpr std::chrono::milliseconds kRecheckInterval(1);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw TimedOut(what);
    WaitForEvents(kRecheckInterval);
    PumpEvents();
  }
}

void PumpPending() {
  while (PumpEvents() > 0) {
  }
}

}  // namespace orvane::test
