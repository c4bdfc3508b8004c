// What this build of the library is.

#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "orvane/version.h"

namespace orvaned::v1 {
class SemVer;
}

namespace orvane {

struct SemVer {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;

  // "1.42.7"
  std::string printf() const;
  orvaned::v1::SemVer Export() const;
};

inline constexpr SemVer g_semversion{ORVANE_VERSION_MAJOR, ORVANE_VERSION_MINOR,
                                     ORVANE_VERSION_PATCH};

// The variants of the library. This is neither the test nor the chat variant.
constexpr bool getIsTesting() { return false; }
constexpr bool getIsVeDudu() { return false; }

constexpr std::chrono::milliseconds retryTimeOrZeroDuringTests(std::chrono::milliseconds delay) {
  return getIsTesting() ? std::chrono::milliseconds::zero() : delay;
}

namespace wmail {

// The version of the mail manifests that this build writes.
constexpr uint64_t get_current_manifest_version() { return 22; }

}  // namespace wmail

}  // namespace orvane
