/*
 * Implements joining, wiping, comparing and copying of bytes, with libsodium for what involves
 * secrets.
 */
#include "platform/bytes.h"

#include <sodium.h>

#include <stdexcept>

namespace orvane {

Bytes Concat(std::initializer_list<ByteView> pieces) {
  size_t size = 0;
  for (ByteView piece : pieces) size += piece.size();
  Bytes joined;
  // With the full size reserved, appending never reallocates and so leaves no partial copy in
  // freed memory.
  joined.reserve(size);
  for (ByteView piece : pieces) Append(joined, piece);
  return joined;
}

void Wipe(void* data, size_t size) noexcept {
  if (size != 0) sodium_memzero(data, size);
}

bool ConstantTimeEqual(ByteView a, ByteView b) noexcept {
  // sodium_memcmp reads the same number of bytes from both, so the sizes must match first.
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

bool ConstantTimeIsZero(ByteView bytes) noexcept {
  return bytes.empty() || sodium_is_zero(bytes.data(), bytes.size()) == 1;
}

void CopyExactly(ByteView in, MutableByteView out) {
  if (in.size() != out.size()) throw std::length_error("wrong number of bytes");
  std::ranges::copy(in, out.begin());
}

}  // namespace orvane
