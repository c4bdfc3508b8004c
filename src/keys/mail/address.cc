#include "keys/mail/address.h"

#include "core/text.h"

namespace orvane {
namespace {

// Leaves alone whatever would be without a local part or a domain.
std::string WithoutTag(std::string address) {
  if (address.starts_with('+') || address.starts_with('@') || address.ends_with('@')) {
    return address;
  }
  const size_t at = address.rfind('@');
  const size_t plus = address.find('+');
  if (at != std::string::npos && plus < at) address.erase(plus, at - plus);
  return address;
}

}  // namespace

NormalizedWmailAddress::NormalizedWmailAddress(const std::string& address)
    : text_(WithoutTag(NormalString(address).ToString())) {}

}  // namespace orvane
