#pragma once

#include <string>

#include "platform/ovtls/result.h"

namespace ovtls {

// Cryptographically secure random bytes.
Status RandBytes(MutableByteView out);
Result<std::string> RandBytes(size_t count);

}  // namespace ovtls
