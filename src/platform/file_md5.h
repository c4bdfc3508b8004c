#pragma once

#include <optional>
#include <string>

#include "platform/bytes.h"

namespace orvane {

// The MD5 digest of a file, or nothing if it cannot be read. It shows a damaged transfer and is no
// defence against a forged one.
std::optional<Bytes> Md5OfFile(const std::string& path);

}  // namespace orvane
