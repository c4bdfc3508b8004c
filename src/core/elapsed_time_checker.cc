#include "core/elapsed_time_checker.h"

#include <cstdint>

#include "core/exceptions.h"

namespace orvane {
namespace {

using std::chrono::nanoseconds;

// Remote times are whatever a peer chose to send; wrapping around could make a wild one look right.
nanoseconds SaturatingDifference(nanoseconds a, nanoseconds b) {
  int64_t difference = 0;
  if (!__builtin_sub_overflow(a.count(), b.count(), &difference)) return nanoseconds(difference);
  return a > b ? nanoseconds::max() : nanoseconds::min();
}

}  // namespace

void ElapsedTimeChecker::SetOrCheckTimestamps(nanoseconds remote_time) {
  std::lock_guard lock(mutex_);
  const MonoTime now = clock_.MonotonicTime();
  if (!reference_) {
    reference_ = Reference{remote_time, now};
    return;
  }
  const nanoseconds remote_elapsed = SaturatingDifference(remote_time, reference_->remote);
  const nanoseconds local_elapsed = now - reference_->local;
  const nanoseconds drift = SaturatingDifference(remote_elapsed, local_elapsed);
  if (drift > max_difference_ || drift < -max_difference_) {
    throw ElapsedTimeException(remote_elapsed, local_elapsed, max_difference_);
  }
}

void ElapsedTimeChecker::Reset() {
  std::lock_guard lock(mutex_);
  reference_.reset();
}

}  // namespace orvane
