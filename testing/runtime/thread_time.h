// The time that this thread has spent running, for tests that put a bound on how work grows. A busy
// machine stretches it too, through the caches that other work shares, and the more so the more
// memory the work reads: two costs to compare are best taken by turns.

#pragma once

#include <time.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace orvane::test {

inline double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The quickest pass of `calls` calls of `few`, and of `many`, per call. The two take turns, pass by
// pass, so that what else the machine does weighs on both alike.
template <typename Few, typename Many>
std::pair<double, double> QuickestPerCall(int calls, Few&& few, Many&& many) {
  const auto pass = [calls](auto& call) {
    const double start = ThreadSeconds();
    for (int i = 0; i < calls; ++i) call();
    return (ThreadSeconds() - start) / calls;
  };
  double quickest_few = std::numeric_limits<double>::infinity();
  double quickest_many = quickest_few;
  for (int turn = 0; turn < 15; ++turn) {
    quickest_few = std::min(quickest_few, pass(few));
    quickest_many = std::min(quickest_many, pass(many));
  }
  return {quickest_few, quickest_many};
}

}  // namespace orvane::test
