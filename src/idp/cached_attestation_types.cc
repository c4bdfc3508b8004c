/*
 * Records attestation types by their wire number and prints those that are set.
 */
#include "idp/cached_attestation_types.h"

#include <vector>

#include "core/str_cat.h"
#include "platform/ovtls/str.h"

namespace orvane {

void CachedIDPAttestationTypes::Add(orvaned::v1::CachedIDPAttestationType type) {
  // The array has slots 0 to 3; a negative number turns into a huge size_t and so is ignored too.
  if (const auto number = static_cast<size_t>(type); number < cached_.size()) {
    cached_[number] = true;
  }
}

std::string CachedIDPAttestationTypes::printf() const {
  std::vector<std::string> types;
  for (const bool email : {false, true}) {
    for (const bool name : {false, true}) {
      if (IsCached(email, name)) types.push_back(StrCat("email:", email, ",name:", name));
    }
  }
  return "[" + ovtls::str::join(types, "; ") + "]";
}

}  // namespace orvane
