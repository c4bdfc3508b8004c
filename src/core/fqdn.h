#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/url.h"
#include "platform/bucket_hash.h"

namespace orvane {

// A valid domain name, trimmed and in lower case. Ordered by its text.
class FQDN {
 public:
  // Throws ClientException (kInvalidDomain).
  explicit FQDN(std::string_view text);

  // Like the constructor, with `context` and ": " in front of the error's message.
  static FQDN ParseWithErrMsg(std::string_view text, std::string_view context);

  // Each label has 1 to 63 valid characters, and not all of them are digits, as in an IP address.
  static bool isValidDomain(const std::vector<std::string>& labels);
  static bool isValidCharacter(char c);

  const std::string& ToString() const { return name_; }
  const std::vector<std::string>& GetParts() const { return labels_; }
  int GetPartCount() const { return static_cast<int>(labels_.size()); }

  URLResult<URL> TryToURL(URL::Scheme scheme) const;
  URL ToURL(URL::Scheme scheme) const { return TryToURL(scheme).valueOrThrow(); }

  auto operator<=>(const FQDN&) const = default;

 private:
  std::string name_;
  std::vector<std::string> labels_;
};

// For tables keyed by domains that others name, such as those of remote identities.
struct FQDNBuckets {
  size_t operator()(const FQDN& domain) const { return TextBuckets()(domain.ToString()); }
};

}  // namespace orvane

template <>
struct std::hash<orvane::FQDN> {
  size_t operator()(const orvane::FQDN& domain) const {
    return std::hash<std::string>()(domain.ToString()) + 0x9e3779b9;
  }
};
