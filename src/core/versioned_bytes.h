// The version byte in front of what is posted to a meeting's board or stored as a meeting value.

#pragma once

#include <cstdint>

#include "platform/bytes.h"

namespace orvane {

inline constexpr uint8_t kLatestMessageVersion = 1;

Bytes prependLatestVersion(ByteView message);

// These throw ProtoMessageVersionException, and change nothing, unless the first byte is the
// latest version.
uint8_t getAndStripVersion(Bytes* versioned);
Bytes checkAndStripVersion(ByteView versioned);
// Lets empty input pass.
Bytes checkAndStripVersionAllowEmpty(ByteView versioned);

}  // namespace orvane
