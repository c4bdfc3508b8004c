#pragma once

#include <map>
#include <string>
#include <vector>

#include "orvane/errors.h"

namespace orvane {

// What a heal or a bulk rescue did for each user, in the order of completion.
struct eaHealResults {
  std::vector<std::string> successes;
  // There was nothing to approve.
  std::vector<std::string> no_ops;
  // The first error of each.
  std::map<std::string, ErrorDesc> failures;

  // The three rates, then the three lists.
  std::string printf() const;
};

}  // namespace orvane
