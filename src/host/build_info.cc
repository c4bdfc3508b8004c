/*
 * Defines the build's identity strings from macros and trims source paths, returning a pointer
 * into the caller's own string.
 */
#include "host/build_info.h"

#include <cstring>

namespace orvane {

const std::string g_GIT_SHA1 = ORVANE_GIT_SHA1;
const std::string g_BUILD_INFO = " git hash: " ORVANE_GIT_SHA1 " (Release/NDEBUG/NO_LOG/OV)";

const char* trimSrcFilename(const char* path) {
  const char* root = std::strstr(path, ORVANE_SOURCE_ROOT);
  return root ? root + std::strlen(ORVANE_SOURCE_ROOT) : path;
}

}  // namespace orvane
