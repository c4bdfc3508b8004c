#include "escrow/heal_results.h"

#include <gsl/narrow>
#include <sstream>

#include "platform/ovtls/str.h"

namespace orvane {

std::string eaHealResults::printf() const {
  const auto total = gsl::narrow<float>(successes.size() + no_ops.size() + failures.size());
  const auto rate = [total](size_t count) {
    return count == 0 ? 0 : static_cast<float>(count) / total;
  };
  const auto list = [](const auto& items) { return ovtls::str::join(items, ",\n"); };
  std::vector<std::string> failed;
  failed.reserve(failures.size());
  for (const auto& [user, error] : failures) failed.push_back(user + " " + error.printf());

  std::ostringstream report;
  report << "success_rate: " << rate(successes.size()) << " no-op_rate: " << rate(no_ops.size())
         << " failure_rate: " << rate(failures.size()) << "\nsuccesses: " << list(successes)
         << " no-ops: " << list(no_ops) << " failures: " << list(failed);
  return report.str();
}

}  // namespace orvane
