// How much of the heap the process holds, for tests that put a bound on memory.

#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVANE_TEST_SANITIZER_HEAP 1
#endif
#endif

#ifdef ORVANE_TEST_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>
#endif

namespace orvane::test {

// Bytes allocated and not yet freed, by any thread. The sanitizers bring an allocator of their own,
// which keeps its own count.
inline size_t HeapBytes() {
#ifdef ORVANE_TEST_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 heap = mallinfo2();
  return heap.uordblks + heap.hblkhd;
#endif
}

inline constexpr size_t kMiB = size_t{1} << 20;

}  // namespace orvane::test
