/*
 * Names the validation points and tests field sizes, with kInvalidManifest for an empty field and
 * kInvalidFormat for one of the wrong size.
 */
#include "core/manifest_checks.h"

#include "core/exceptions.h"
#include "orvane/enum_names.h"

namespace orvane {

std::string to_string(ManifestValidationPoint point) {
  // Names are listed by number; the enum starts at 1, so an empty string fills place 0.
  return detail::EnumName(point, {"", "CREATE_MANIFEST", "DOCTOR", "DECRYPT"},
                          "<unknown validation point: ");
}

size_t check_nonempty(ByteView value, std::string_view name) {
  if (value.empty()) OV_THROW(kInvalidManifest, kNone, name, " may not be empty");
  return value.size();
}

void check_size(ByteView value, size_t expected, std::string_view name) {
  if (value.size() == expected) return;
  OV_THROW(kInvalidFormat, kNone, name, " size is ", value.size(), ", should be ", expected);
}

}  // namespace orvane
