// What the validations of mail and voicemail manifests have in common.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace orvane {

// The moment at which a manifest is validated.
enum class ManifestValidationPoint : uint64_t { CREATE_MANIFEST = 1, DOCTOR = 2, DECRYPT = 3 };

std::string to_string(ManifestValidationPoint point);

// Returns the size of the field `name`. Throws ClientException (kInvalidManifest) if that is 0.
size_t check_nonempty(ByteView value, std::string_view name);

// Throws ClientException (kInvalidFormat) if the field `name` has another size.
void check_size(ByteView value, size_t expected, std::string_view name);

}  // namespace orvane
