/*
 * Prints a list of texts between brackets, joined by commas without escaping.
 */
#include "core/str_cat.h"

#include "platform/ovtls/str.h"

namespace orvane {

std::string to_string(const std::vector<std::string>& texts) {
  return "[" + ovtls::str::join(texts, ",") + "]";
}

}  // namespace orvane
