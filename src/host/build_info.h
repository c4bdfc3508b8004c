#pragma once

#include <string>

namespace orvane {

// The commit that the library was built from, as 40 hex digits; all zeros outside a git checkout.
extern const std::string g_GIT_SHA1;

// The line that the entry objects log when they start.
extern const std::string g_BUILD_INFO;

// The part of `path` after the root of the source tree; all of it when it lies elsewhere.
const char* trimSrcFilename(const char* path);

}  // namespace orvane
