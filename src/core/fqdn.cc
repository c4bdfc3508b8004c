/*
 * Turns text into a checked domain name: the constructor normalises it, limits its size, splits it
 * at the dots and tests the labels. Each failed test throws a ClientException with kInvalidDomain,
 * so an FQDN that exists has passed them all.
 */
#include "core/fqdn.h"

#include <algorithm>

#include "core/exceptions.h"
#include "core/text.h"
#include "platform/ovtls/str.h"

namespace orvane {
namespace {

constexpr size_t kMaxNameSize = 128;
constexpr size_t kMaxLabelSize = 63;

[[noreturn]] void ThrowInvalidDomain(const char* message) {
  throw ClientException(ErrorCode::kGeneric, message, ExtCode::kInvalidDomain);
}

bool IsValidLabel(const std::string& label) {
  return !label.empty() && label.size() <= kMaxLabelSize &&
         std::ranges::all_of(label, FQDN::isValidCharacter);
}

bool IsNumber(const std::string& label) { return std::ranges::all_of(label, ascii::is_digit); }

std::string SchemeName(URL::Scheme scheme) {
  switch (scheme) {
    case URL::Scheme::HTTP:
      return "http";
    case URL::Scheme::HTTPS:
      return "https";
  }
  return "";
}

}  // namespace

FQDN::FQDN(std::string_view text) : name_(NormalString(text).ToString()) {
  // Tested after normalising, so text of nothing but spaces is refused here too.
  if (name_.empty()) ThrowInvalidDomain("domain name is empty");
  if (name_.size() > kMaxNameSize) ThrowInvalidDomain("domain name is too long");
  labels_ = ovtls::str::split(name_, '.');
  if (!isValidDomain(labels_))
    ThrowInvalidDomain("invalid formatting found when validating domain");
}

FQDN FQDN::ParseWithErrMsg(std::string_view text, std::string_view context) {
  try {
    return FQDN(text);
  } catch (const ClientException& e) {
    throw WithPrefix(context, e);
  }
}

bool FQDN::isValidDomain(const std::vector<std::string>& labels) {
  return std::ranges::all_of(labels, IsValidLabel) && !std::ranges::all_of(labels, IsNumber);
}

bool FQDN::isValidCharacter(char c) { return ascii::is_alnum(c) || c == '-' || c == '_'; }

URLResult<URL> FQDN::TryToURL(URL::Scheme scheme) const {
  return URL::FromSchemeHost(SchemeName(scheme), name_);
}

}  // namespace orvane
