#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/bucket_hash.h"

namespace orvane {

// An e-mail address in the form in which mail compares identities: trimmed, in ASCII lower case and
// without the "+tag" of its local part. Any text is accepted; nothing is validated.
class NormalizedWmailAddress {
 public:
  explicit NormalizedWmailAddress(const std::string& address);
  explicit NormalizedWmailAddress(const char* address)
      : NormalizedWmailAddress(std::string(address)) {}

  const std::string& str() const { return text_; }

  auto operator<=>(const NormalizedWmailAddress&) const = default;

 private:
  std::string text_;
};

// For tables keyed by addresses that others write, such as the senders of received mail.
struct AddressBuckets {
  size_t operator()(const NormalizedWmailAddress& address) const {
    return TextBuckets()(address.str());
  }
};

}  // namespace orvane

template <>
struct std::hash<orvane::NormalizedWmailAddress> {
  size_t operator()(const orvane::NormalizedWmailAddress& address) const {
    return std::hash<std::string>()(address.str()) + 0x9e3779b9;
  }
};
