/*
 * Folds names to lower case on every write and lookup, so one entry answers to any spelling.
 */
#include "net/http_headers.h"

#include "core/text.h"

namespace orvane {

void HTTPHeaders::Set(const std::string& name, const std::string& value) {
  headers_[ascii::to_lower(name)] = value;
}

std::string HTTPHeaders::Get(const std::string& name) const {
  const auto header = headers_.find(ascii::to_lower(name));
  // An absent header and one set to an empty value look alike here; Has tells them apart.
  return header == headers_.end() ? "" : header->second;
}

bool HTTPHeaders::Has(const std::string& name) const {
  return headers_.contains(ascii::to_lower(name));
}

}  // namespace orvane
