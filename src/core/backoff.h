#pragma once

#include <chrono>
#include <optional>

namespace orvane {

// The delays between the attempts of a retry.
class Backoff {
 public:
  // The same delay every time.
  explicit Backoff(std::chrono::milliseconds initial) : initial_(initial) {}
  // initial * rate^attempt, and at most `maximum`.
  Backoff(std::chrono::milliseconds initial, float rate, std::chrono::milliseconds maximum)
      : initial_(initial), growth_(Growth{rate, maximum}) {}

  static Backoff Exponential(std::chrono::milliseconds initial, float rate,
                             std::chrono::milliseconds maximum) {
    return Backoff(initial, rate, maximum);
  }

  // Attempts count from 0. Throws ClientException if the rate lies outside 0 to 2.
  std::chrono::milliseconds Calculate(int attempt) const;

 private:
  struct Growth {
    float rate;
    std::chrono::milliseconds maximum;
  };

  std::chrono::milliseconds initial_;
  std::optional<Growth> growth_;
};

}  // namespace orvane
