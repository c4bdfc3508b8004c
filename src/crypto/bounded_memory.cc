/*
 * Copies, fills and compares memory within stated sizes and returns a status. Both copy functions
 * go through Copy and differ in whether CheckCopy lets overlapping ranges pass. The definitions
 * are weak, so a strong definition of the same name takes their place at link time.
 */
#include "orvane/bounded_memory.h"

#include <algorithm>
#include <cstdint>

#ifndef ORVANE_LIBC_HAS_MEMCPY_S
namespace {

enum class Overlap { kRefused, kAllowed };

int CheckCopy(const void* destination, size_t destination_size, const void* source, size_t count,
              Overlap overlap) {
  if (destination == nullptr || source == nullptr) return ORVANE_MEMORY_NULL_POINTER;
  if (destination_size == 0 || count == 0) return ORVANE_MEMORY_BAD_LENGTH;
  if (count > destination_size) return ORVANE_MEMORY_NO_SPACE;
  const auto to = reinterpret_cast<uintptr_t>(destination);
  const auto from = reinterpret_cast<uintptr_t>(source);
  // Ranges of count bytes overlap when their starts are closer than count: starts 1 apart with
  // count 2 do, starts 2 apart do not.
  const bool overlapping = std::max(to, from) - std::min(to, from) < count;
  return overlapping && overlap == Overlap::kRefused ? ORVANE_MEMORY_OVERLAP : ORVANE_MEMORY_OK;
}

int Copy(void* destination, size_t destination_size, const void* source, size_t count,
         Overlap overlap) {
  // Tested before the zeroing below, so a size above the limit never causes a write of that
  // length.
  if (destination_size > ORVANE_MEMORY_LIMIT) return ORVANE_MEMORY_ABOVE_LIMIT;
  const int status = CheckCopy(destination, destination_size, source, count, overlap);
  if (status == ORVANE_MEMORY_OK) {
    memmove(destination, source, count);
  } else if (destination != nullptr) {
    memset(destination, 0, destination_size);
  }
  return status;
}

}  // namespace

[[gnu::weak]] int memcpy_s(void* destination, size_t destination_size, const void* source,
                           size_t count) {
  return Copy(destination, destination_size, source, count, Overlap::kRefused);
}

[[gnu::weak]] int memmove_s(void* destination, size_t destination_size, const void* source,
                            size_t count) {
  return Copy(destination, destination_size, source, count, Overlap::kAllowed);
}
#endif

#ifndef ORVANE_LIBC_HAS_MEMSET_S
[[gnu::weak]] int memset_s(void* buffer, size_t size, int value, size_t count) {
  return wx_memset_s(buffer, size, value, count);
}
#endif

[[gnu::weak]] int wx_memset_s(void* buffer, size_t size, int value, size_t count) {
  // Nothing to fill counts as success, even with a null buffer.
  if (size == 0 || count == 0) return ORVANE_MEMORY_OK;
  if (buffer == nullptr) return ORVANE_MEMORY_NULL_POINTER;
  if (size > ORVANE_MEMORY_LIMIT) return ORVANE_MEMORY_ABOVE_LIMIT;
  memset(buffer, value, std::min(size, count));
  // Tells the compiler that the bytes may be read, so it cannot drop the memset of a buffer that
  // is not used again.
  asm volatile("" : : "r"(buffer) : "memory");
  // A count above size fills the whole buffer and is still reported.
  return count > size ? ORVANE_MEMORY_NO_SPACE : ORVANE_MEMORY_OK;
}

[[gnu::weak]] int memcmp_s(const void* first, size_t first_size, const void* second, size_t count,
                           int* result) {
  if (first == nullptr || second == nullptr || result == nullptr) return ORVANE_MEMORY_NULL_POINTER;
  // No size is given for second; the caller must know that it holds count bytes. The result is
  // reduced to -1, 0 or 1, and is left alone on an error.
  if (count == 0 || count > first_size) return ORVANE_MEMORY_BAD_LENGTH;
  if (first_size > ORVANE_MEMORY_LIMIT) return ORVANE_MEMORY_ABOVE_LIMIT;
  *result = std::clamp(memcmp(first, second, count), -1, 1);
  return ORVANE_MEMORY_OK;
}
