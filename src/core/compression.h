// One-shot compression in the zlib and gzip framings. Every failure is a CompressionException: also
// input that is cut short or has bytes left over.

#pragma once

#include <cstddef>

#include "platform/bytes.h"

namespace orvane {

// Compressed input comes from peers and servers, and a little of it can stand for gigabytes.
inline constexpr size_t kMaxInflatedSize = 64 << 20;

Bytes zlibDeflate(ByteView input);
Bytes zlibInflate(ByteView input, size_t max_size = kMaxInflatedSize);

Bytes gzipDeflate(ByteView input);
Bytes gzipInflate(ByteView input, size_t max_size = kMaxInflatedSize);

}  // namespace orvane
