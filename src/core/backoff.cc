#include "core/backoff.h"

#include <cmath>

#include "core/exceptions.h"

namespace orvane {

std::chrono::milliseconds Backoff::Calculate(int attempt) const {
  if (!growth_) return initial_;
  const auto [rate, maximum] = *growth_;
  if (!(rate >= 0 && rate <= 2)) {
    throw ClientException(ErrorCode::kGeneric, "invalid exp rate in Backoff");
  }
  if (initial_ == std::chrono::milliseconds::zero()) return initial_;

  const float delay =
      std::pow(rate, static_cast<float>(attempt)) * static_cast<float>(initial_.count());
  // Compared as a float: after enough attempts the delay fits no integer.
  if (delay >= static_cast<float>(maximum.count())) return maximum;
  return std::chrono::milliseconds(std::llround(delay));
}

}  // namespace orvane
