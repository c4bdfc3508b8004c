#pragma once

#include <cstdint>

#include "platform/bytes.h"

namespace orvane::voicemail {

// One recording, which the host keeps as a chunked stream.
struct ManifestEntry {
  Bytes key;
  uint64_t ciphertext_length = 0;
};

}  // namespace orvane::voicemail
