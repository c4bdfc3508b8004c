/*
 * Numbers the client platforms and gives each its name for diagnostics. The names stand in the
 * order of the enumerators, so a new platform needs both in the same place.
 */
#pragma once

#include <cstdint>
#include <string>

#include "orvane/enum_names.h"

namespace orvane::diagnostics {

enum class Platform : int32_t { kUnknown = 0, kAndroid, kIOS, kLinux, kMacOS, kWindows };

inline std::string to_string(Platform platform) {
  return detail::EnumName(platform,
                          {"PLATFORM_UNKNOWN", "PLATFORM_ANDROID", "PLATFORM_IOS", "PLATFORM_LINUX",
                           "PLATFORM_MACOS", "PLATFORM_WINDOWS"},
                          "<unknown platform=");
}

}  // namespace orvane::diagnostics
