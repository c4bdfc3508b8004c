#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "core/clock.h"

namespace orvane {

// Notices when a remote party's clock and the local monotonic clock drift apart, as they do when
// someone holds back that party's messages. Thread-safe.
class ElapsedTimeChecker {
 public:
  ElapsedTimeChecker(const IClock& clock, std::chrono::nanoseconds max_difference)
      : clock_(clock), max_difference_(max_difference) {}

  // The first call records the remote time beside the local one. Later calls measure against that
  // pair, and throw ElapsedTimeException if the drift is larger than allowed.
  void SetOrCheckTimestamps(std::chrono::nanoseconds remote_time);

  // Forgets the pair.
  void Reset();

 private:
  struct Reference {
    std::chrono::nanoseconds remote;
    MonoTime local;
  };

  const IClock& clock_;
  const std::chrono::nanoseconds max_difference_;
  std::mutex mutex_;
  std::optional<Reference> reference_;
};

}  // namespace orvane
